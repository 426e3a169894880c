// The hover card's timing (milliseconds) and its placement beside a row, inside the panel.
(function () {
  "use strict";
  window.clipPreviewTiming = Object.freeze({ show: 380, transfer: 350, leave: 280 });

  window.clipPreviewPosition = function (card, row) {
    if (!card || !row) return;
    var panel = row.closest(".panel");
    if (!panel) return;
    var P = panel.getBoundingClientRect();
    var R = row.getBoundingClientRect();
    var margin = 12;
    var gap = 8;
    var left = Math.max(margin, P.left + margin);
    var right = Math.min(window.innerWidth - margin, P.right - margin);
    var top = Math.max(margin, P.top + margin);
    var bottom = Math.min(window.innerHeight - margin, P.bottom - margin);
    var below = (R.top + R.bottom) / 2 <= (P.top + P.bottom) / 2;
    var available = below ? bottom - R.bottom - gap : R.top - gap - top;
    card.setAttribute("data-placement", below ? "below" : "above");
    card.style.maxWidth = Math.max(0, right - left) + "px";
    card.style.maxHeight = Math.max(0, available) + "px";
    var w = card.offsetWidth;
    var h = card.offsetHeight;
    card.style.left = Math.max(left, Math.min(R.left + margin, right - w)) + "px";
    card.style.top = (below ? R.bottom + gap : R.top - h - gap) + "px";
  };
})();
