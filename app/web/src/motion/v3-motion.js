// The panel's motion layer: one global, window.clipMotion. The page changes its state first and
// calls these afterwards; closing effects play on inert copies so the real element can go at
// once. Without the animation engine every function is a no-op, except that a row's swipe
// offset is still set (instantly).
(function () {
  "use strict";
  var gsap = window.gsap || null;
  var root = document.documentElement;
  root.setAttribute("data-motion-mode", "full");
  root.setAttribute("data-motion-reduced", "false");
  if (gsap) root.classList.add("gsap-motion");

  var active = new Set();
  var ghosts = new Set();
  var flights = new Map();
  var morphs = new Map();
  var REVEAL = 76;

  function animate(target, from, to, done) {
    var tween;
    var vars = Object.assign({ ease: "power3.out", overwrite: "auto" }, to, {
      onComplete: function () {
        active.delete(tween);
        if (done) done();
      },
      onInterrupt: function () {
        active.delete(tween);
      },
    });
    tween = gsap.fromTo(target, from, vars);
    active.add(tween);
    return tween;
  }

  function stop(target) {
    gsap.killTweensOf(target);
  }

  function clearProps(target, props) {
    gsap.set(target, { clearProps: props });
  }

  // A copy's text box shows its text from the top (a clone is never scrolled), and that many UTF-16
  // units fill far more than a box's height and push its scrollbar's thumb to its least length, so a
  // longer text is cut to them: a 1 MiB text box would otherwise be laid out a second time for a
  // copy that lives half a second.
  var COPY_TEXT_UNITS = 16384;

  function cutTextBoxes(copy) {
    var boxes = copy.matches("textarea") ? [copy] : copy.querySelectorAll("textarea");
    for (var i = 0; i < boxes.length; i++) {
      var value = boxes[i].value;
      if (value.length <= COPY_TEXT_UNITS) continue;
      var end = COPY_TEXT_UNITS;
      var last = value.charCodeAt(end - 1);
      if (last >= 0xd800 && last <= 0xdbff) end -= 1;
      boxes[i].value = value.slice(0, end);
    }
  }

  // A deep copy for effects only: inert, unnamed, out of the tab order.
  function visualCopy(element) {
    var copy = element.cloneNode(true);
    cutTextBoxes(copy);
    copy.removeAttribute("id");
    copy.setAttribute("inert", "");
    copy.setAttribute("aria-hidden", "true");
    copy.removeAttribute("aria-label");
    copy.removeAttribute("aria-labelledby");
    copy.querySelectorAll("button, a, [id], [tabindex]").forEach(function (el) {
      el.removeAttribute("id");
      el.removeAttribute("aria-label");
      el.removeAttribute("title");
      el.setAttribute("tabindex", "-1");
    });
    return copy;
  }

  function ghostAt(clone, rect, z) {
    var ghost = visualCopy(clone);
    ghost.classList.add("motion-ghost");
    Object.assign(ghost.style, {
      position: "fixed",
      left: rect.left + "px",
      top: rect.top + "px",
      width: rect.width + "px",
      height: rect.height + "px",
      right: "auto",
      bottom: "auto",
      margin: "0",
      transform: "none",
      pointerEvents: "none",
      zIndex: String(z),
    });
    document.body.appendChild(ghost);
    ghosts.add(ghost);
    return ghost;
  }

  function dropGhost(ghost) {
    ghosts.delete(ghost);
    ghost.remove();
  }

  function enter(target, type, anchor) {
    if (!target || !gsap) return;
    stop(target);
    type = type || "panel";
    if (type === "quick") {
      var below = !anchor || target.getBoundingClientRect().top >= anchor.getBoundingClientRect().bottom;
      animate(
        target,
        { opacity: 0, scale: 0.84, y: below ? -12 : 12, transformOrigin: below ? "50% 0%" : "50% 100%" },
        { opacity: 1, scale: 1, y: 0, duration: 0.38 },
        function () {
          clearProps(target, "transform,transformOrigin,opacity,visibility");
        },
      );
      return;
    }
    var from = { opacity: 0 };
    var to = { opacity: 1, duration: 0.22 };
    if (type === "menu") {
      from = { opacity: 0, y: 4, scale: 0.99 };
      to = { opacity: 1, y: 0, scale: 1, duration: 0.16 };
    } else if (type === "panel") {
      from = { opacity: 0, y: 7, scale: 0.985 };
      to = { opacity: 1, y: 0, scale: 1, duration: 0.22 };
    }
    animate(target, from, to, function () {
      clearProps(target, "transform,opacity,visibility");
    });
  }

  function finishMorph(dialog) {
    var morph = morphs.get(dialog);
    if (morph) morph.finish();
  }

  function leave(target) {
    if (!gsap || !target) return;
    finishMorph(target);
    var ghost = ghostAt(target, target.getBoundingClientRect(), 16);
    // Closing the surface and laying out its copy for the first frame can take longer than the
    // whole fade: started before that frame, the fade would be over by the first frame that shows
    // the copy. It starts in the frame after.
    requestAnimationFrame(function () {
      requestAnimationFrame(function () {
        animate(
          ghost,
          { autoAlpha: 1 },
          { autoAlpha: 0, y: 3, scale: 0.995, duration: 0.12, ease: "power2.in" },
          function () {
            dropGhost(ghost);
          },
        );
      });
    });
    stop(target);
    clearProps(target, "transform,opacity,visibility");
  }

  function capture(kind) {
    if (!gsap || (kind !== "favorite" && kind !== "delete" && kind !== "undo")) return null;
    var snapshot = new Map();
    document.querySelectorAll(".list .swipe-wrap").forEach(function (wrap) {
      snapshot.set(wrap.getAttribute("data-wrap"), { rect: wrap.getBoundingClientRect(), clone: wrap.cloneNode(true) });
    });
    return snapshot;
  }

  function layout(snapshot) {
    if (!snapshot || !gsap) return;
    var listed = new Map();
    document.querySelectorAll(".list .swipe-wrap").forEach(function (wrap) {
      listed.set(wrap.getAttribute("data-wrap"), wrap);
    });
    snapshot.forEach(function (old, id) {
      if (listed.has(id)) return;
      var ghost = ghostAt(old.clone, old.rect, 15);
      animate(
        ghost,
        { autoAlpha: 1 },
        { autoAlpha: 0, x: -8, scale: 0.98, duration: 0.15, ease: "power2.in" },
        function () {
          dropGhost(ghost);
        },
      );
    });
    listed.forEach(function (wrap, id) {
      var old = snapshot.get(id);
      if (old) {
        var dy = old.rect.top - wrap.getBoundingClientRect().top;
        if (Math.abs(dy) > 0.5) {
          animate(wrap, { y: dy }, { y: 0, duration: 0.24 }, function () {
            clearProps(wrap, "transform");
          });
        }
      } else {
        animate(
          wrap,
          { autoAlpha: 0, y: 7, scale: 0.985 },
          { autoAlpha: 1, y: 0, scale: 1, duration: 0.24 },
          function () {
            clearProps(wrap, "transform,opacity,visibility");
          },
        );
      }
    });
  }

  function starSource(button) {
    var icon = button && button.querySelector("svg");
    if (!icon) return null;
    return { id: button.getAttribute("data-star"), rect: icon.getBoundingClientRect(), clone: icon.cloneNode(true) };
  }

  function favorite(button, saved, source) {
    if (!gsap || !source) return;
    var previous = flights.get(source.id);
    if (previous) previous.finish();
    var star = source.clone.cloneNode(true);
    star.classList.add("favorite-flight");
    star.setAttribute("aria-hidden", "true");
    Object.assign(star.style, {
      position: "fixed",
      left: source.rect.left + "px",
      top: source.rect.top + "px",
      width: source.rect.width + "px",
      height: source.rect.height + "px",
      color: "#468ce5",
      stroke: "#468ce5",
      fill: "#468ce5",
      strokeWidth: "1.5px",
      pointerEvents: "none",
      zIndex: "60",
      overflow: "visible",
    });
    document.body.appendChild(star);
    var icon = button && button.querySelector("svg");
    var tween;
    var flight = {
      finish: function () {
        if (tween) {
          active.delete(tween);
          tween.kill();
        }
        star.remove();
        if (icon && icon.isConnected) icon.style.opacity = "";
        flights.delete(source.id);
      },
    };
    flights.set(source.id, flight);
    if (saved) {
      if (icon) icon.style.opacity = "0";
      tween = animate(
        star,
        { scale: 3.6, y: -13, opacity: 0.2, transformOrigin: "50% 50%" },
        { scale: 1, y: 0, opacity: 1, duration: 0.56 },
        flight.finish,
      );
    } else {
      tween = animate(
        star,
        { scale: 1, y: 0, opacity: 1, filter: "blur(0px)", transformOrigin: "50% 50%" },
        { scale: 3.6, y: -12, opacity: 0, filter: "blur(2px)", duration: 0.46, ease: "power2.out" },
        flight.finish,
      );
    }
  }

  function origin(element) {
    if (!element) return null;
    return {
      rect: element.getBoundingClientRect(),
      clone: element.cloneNode(true),
      radius: getComputedStyle(element).borderTopLeftRadius,
    };
  }

  function radiusOf(o) {
    var value = parseFloat(o.radius);
    return (value > 0 ? value : 9) + "px";
  }

  function shellAt(E) {
    var shell = document.createElement("div");
    shell.className = "detail-morph motion-ghost";
    shell.setAttribute("inert", "");
    shell.setAttribute("aria-hidden", "true");
    Object.assign(shell.style, {
      position: "fixed",
      left: E.left + "px",
      top: E.top + "px",
      width: E.width + "px",
      height: E.height + "px",
      transformOrigin: "0 0",
      zIndex: "45",
      pointerEvents: "none",
    });
    return shell;
  }

  function dialogCopy(dialog) {
    var copy = visualCopy(dialog);
    copy.setAttribute("open", "");
    Object.assign(copy.style, {
      position: "absolute",
      inset: "0",
      width: "100%",
      height: "100%",
      margin: "0",
      transform: "none",
      borderRadius: "0",
      opacity: "1",
    });
    return copy;
  }

  function expand(dialog, o) {
    if (!dialog) return;
    if (!gsap || !o) return enter(dialog, "panel");
    finishMorph(dialog);
    stop(dialog);
    clearProps(dialog, "transform,opacity,visibility");
    var E = dialog.getBoundingClientRect();
    var S = o.rect;
    if (S.width < 1 || S.height < 1) return enter(dialog, "panel");
    var shell = shellAt(E);
    var source = document.createElement("div");
    source.className = "morph-source";
    var sourceCopy = visualCopy(o.clone);
    Object.assign(sourceCopy.style, {
      position: "absolute",
      left: "0",
      top: "0",
      width: S.width + "px",
      height: S.height + "px",
      maxWidth: "none",
      maxHeight: "none",
      margin: "0",
      boxShadow: "none",
      borderRadius: "0",
      transformOrigin: "0 0",
      transform: "scale(" + E.width / S.width + "," + E.height / S.height + ")",
    });
    source.appendChild(sourceCopy);
    var destination = document.createElement("div");
    destination.className = "morph-destination";
    destination.appendChild(dialogCopy(dialog));
    shell.appendChild(source);
    shell.appendChild(destination);
    document.body.appendChild(shell);
    ghosts.add(shell);
    dialog.style.opacity = "0";
    var timeline = gsap.timeline();
    var morph = {
      finish: function () {
        active.delete(timeline);
        timeline.kill();
        dropGhost(shell);
        dialog.style.opacity = "";
        morphs.delete(dialog);
      },
    };
    morphs.set(dialog, morph);
    active.add(timeline);
    timeline.fromTo(
      shell,
      {
        x: S.left - E.left,
        y: S.top - E.top,
        scaleX: S.width / E.width,
        scaleY: S.height / E.height,
        borderRadius: radiusOf(o),
      },
      { x: 0, y: 0, scaleX: 1, scaleY: 1, borderRadius: "17px", duration: 0.58, ease: "power3.inOut" },
      0,
    );
    timeline.to(source, { opacity: 0, duration: 0.2, ease: "power1.out" }, 0.07);
    timeline.fromTo(destination, { opacity: 0 }, { opacity: 1, duration: 0.32, ease: "power2.out" }, 0.18);
    timeline.eventCallback("onComplete", morph.finish);
  }

  function collapse(dialog, o) {
    if (!dialog) return;
    if (!gsap || !o) return leave(dialog);
    var S = o.rect;
    if (S.width < 1 || S.height < 1) return leave(dialog);
    finishMorph(dialog);
    stop(dialog);
    var E = dialog.getBoundingClientRect();
    var shell = shellAt(E);
    shell.appendChild(dialogCopy(dialog));
    document.body.appendChild(shell);
    ghosts.add(shell);
    dialog.style.opacity = "0";
    animate(
      shell,
      { x: 0, y: 0, scaleX: 1, scaleY: 1 },
      {
        x: S.left - E.left,
        y: S.top - E.top,
        scaleX: S.width / E.width,
        scaleY: S.height / E.height,
        borderRadius: radiusOf(o),
        duration: 0.42,
        ease: "power3.inOut",
      },
      function () {
        dropGhost(shell);
        dialog.style.opacity = "";
      },
    );
  }

  // The delete button behind a row follows the row's offset.
  function updateReveal(row, offset) {
    var wrap = row.parentElement;
    var button = wrap && wrap.querySelector(".swipe-delete");
    if (!button) return;
    var p = Math.min(1, Math.max(0, -offset / REVEAL));
    button.style.visibility = p > 0.005 ? "visible" : "hidden";
    button.style.pointerEvents = p > 0.5 ? "auto" : "none";
    if (p < 0.02) button.setAttribute("inert", "");
    else button.removeAttribute("inert");
    button.style.clipPath = "inset(0 0 0 " + (1 - p) * 100 + "%)";
    var label = button.querySelector(".swipe-label");
    if (label) {
      label.style.opacity = String(p * p);
      label.style.transform = "translateX(" + (1 - p) * 15 + "px) scale(" + (0.72 + 0.28 * p) + ")";
    }
  }

  function position(row) {
    if (!row) return 0;
    if (gsap) return Number(gsap.getProperty(row, "x")) || 0;
    var transform = getComputedStyle(row).transform;
    if (!transform || transform === "none") return 0;
    var match = /matrix\(([^)]+)\)/.exec(transform);
    return match ? parseFloat(match[1].split(",")[4]) || 0 : 0;
  }

  function swipe(row, x, drag) {
    if (!row) return;
    if (!gsap) {
      row.style.transform = "translateX(" + x + "px)";
      return;
    }
    gsap.killTweensOf(row, "x");
    var current = position(row);
    if (drag || Math.abs(current - x) <= 0.5) {
      gsap.set(row, { x: x });
      updateReveal(row, x);
      return;
    }
    var tween = gsap.to(row, {
      x: x,
      duration: 0.36,
      ease: "power3.out",
      onUpdate: function () {
        updateReveal(row, position(row));
      },
      onComplete: function () {
        active.delete(tween);
        updateReveal(row, x);
      },
      onInterrupt: function () {
        active.delete(tween);
      },
    });
    active.add(tween);
  }

  function dispose(elements) {
    if (!gsap || !elements) return;
    elements.forEach(function (element) {
      if (!element) return;
      gsap.killTweensOf(element);
      element.querySelectorAll("*").forEach(function (child) {
        gsap.killTweensOf(child);
      });
    });
  }

  var reduced = window.matchMedia ? window.matchMedia("(prefers-reduced-motion: reduce)") : null;
  if (reduced && reduced.addEventListener) {
    reduced.addEventListener("change", function () {
      active.forEach(function (animation) {
        animation.progress(1);
      });
    });
  }

  window.clipMotion = Object.freeze({
    enter: enter,
    leave: leave,
    capture: capture,
    layout: layout,
    starSource: starSource,
    favorite: favorite,
    origin: origin,
    expand: expand,
    collapse: collapse,
    swipe: swipe,
    position: position,
    dispose: dispose,
  });
})();
