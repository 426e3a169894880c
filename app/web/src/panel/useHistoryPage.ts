import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { errorText, invokeDesktop, isDesktop } from "../host/bridge";
import type { ClipboardItem, Cursor, HistoryPage as Page } from "../host/types";
import type { Notify } from "../ui/Toast";
import { useLatestRequest } from "../ui/latestRequest";

const PAGE_LIMIT = 60;
const SEARCH_WAIT_MS = 120;
const OCR_REQUERY_MS = 200;

export function nextFrame(run: () => void) {
  requestAnimationFrame(() => run());
}

// The listed page of history: the query (search text, filter, source device), its first page
// loaded whenever the query or the refresh counter changes, and the pages that load more adds.
// The first page waits for `subscribed`, so no change between the read and the panel's events
// being heard is missed and that first answer is the one the panel opens on.
export function useHistoryPage(notify: Notify, hidePreview: () => void, subscribed: boolean) {
  const [searchText, setSearchText] = useState("");
  const [filter, setFilter] = useState("all");
  const [deviceFilter, setDeviceFilter] = useState<string | null>(null);
  const [records, setRecords] = useState<ClipboardItem[]>([]);
  const [nextCursor, setNextCursor] = useState<Cursor | null>(null);
  const [total, setTotal] = useState(0);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [refresh, setRefresh] = useState(0);
  const [loading, setLoading] = useState(true);
  const [loadingMore, setLoadingMore] = useState(false);
  const [error, setError] = useState<string | null>(null);

  // Load more rides on the first page it extends: a newer first page drops its answer.
  const firstPage = useLatestRequest();
  // Until a first page is shown, an answer overtaken by a refresh is shown all the same: the panel
  // opens on it, and the newer answer follows.
  const firstPageShown = useRef(false);
  const loadMoreRunning = useRef(false);
  const hide = useRef(hidePreview);
  hide.current = hidePreview;
  // The query as it is now, for work that ends after the render that started it: the requery
  // after a recognition and a favourite's answer.
  const queryNow = useRef({ searchText, filter });
  queryNow.current = { searchText, filter };
  const ocrTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const bumpRefresh = useCallback(() => setRefresh((n) => n + 1), []);

  useEffect(() => {
    if (!subscribed) return;
    const isCurrent = firstPage.begin();
    setLoading(true);
    hide.current();
    const query = () => {
      if (!isDesktop) {
        setLoading(false);
        return;
      }
      invokeDesktop<Page>("query_history", {
        query: { text: searchText, filter, device: deviceFilter, limit: PAGE_LIMIT },
      })
        .then(
          (page) => {
            if (!isCurrent() && firstPageShown.current) return;
            firstPageShown.current = true;
            setRecords(page.items);
            setNextCursor(page.nextCursor);
            setTotal(page.total);
            setError(null);
            setSelectedId((id) => (page.items.some((r) => r.id === id) ? id : (page.items[0]?.id ?? null)));
          },
          (reason) => {
            if (isCurrent()) setError(errorText(reason));
          },
        )
        .finally(() => {
          if (isCurrent()) setLoading(false);
        });
    };
    if (searchText === "") {
      query();
      return () => firstPage.cancel();
    }
    const timer = setTimeout(query, SEARCH_WAIT_MS);
    return () => {
      clearTimeout(timer);
      firstPage.cancel();
    };
  }, [searchText, filter, deviceFilter, refresh, subscribed, firstPage]);

  useEffect(
    () => () => {
      if (ocrTimer.current) clearTimeout(ocrTimer.current);
    },
    [],
  );

  // A record selected by load more is scrolled to (and focused) once its row is drawn.
  const pendingSelect = useRef<{ id: string; focus: boolean } | null>(null);
  const [selectTick, setSelectTick] = useState(0);
  useLayoutEffect(() => {
    const pending = pendingSelect.current;
    const row = pending && document.getElementById(`item-${pending.id}`);
    if (!pending || !row) return;
    pendingSelect.current = null;
    row.scrollIntoView({ block: "nearest" });
    if (pending.focus) row.focus({ preventScroll: true });
  }, [records, selectTick]);

  const loadMore = (focusRow = false, selectFirst = false) => {
    if (!nextCursor || loading || loadMoreRunning.current || !isDesktop) return;
    loadMoreRunning.current = true;
    const isCurrent = firstPage.current();
    const known = new Set(records.map((r) => r.id));
    setLoadingMore(true);
    invokeDesktop<Page>("query_history", {
      query: { text: searchText, filter, device: deviceFilter, before: nextCursor, limit: PAGE_LIMIT },
    })
      .then(
        (page) => {
          if (!isCurrent()) return;
          const fresh = page.items.filter((r) => !known.has(r.id));
          setRecords((rs) => [...rs, ...fresh.filter((r) => !rs.some((x) => x.id === r.id))]);
          setNextCursor(page.nextCursor);
          setTotal(page.total);
          if (selectFirst && fresh.length > 0) {
            nextFrame(() => {
              if (!isCurrent()) return;
              pendingSelect.current = { id: fresh[0].id, focus: focusRow };
              setSelectedId(fresh[0].id);
              setSelectTick((t) => t + 1);
            });
          }
        },
        (reason) => notify(errorText(reason), "error"),
      )
      .finally(() => {
        loadMoreRunning.current = false;
        setLoadingMore(false);
      });
  };

  // A recognition retitles its row at once; a search on screen is asked again shortly, since
  // the new text may now match it or no longer.
  const ocrChanged = (id: unknown, title: unknown) => {
    if (typeof title === "string" && title !== "") {
      setRecords((rs) => (rs.some((r) => r.id === id) ? rs.map((r) => (r.id === id ? { ...r, text: title } : r)) : rs));
    }
    if (searchText.trim() === "") return;
    if (ocrTimer.current) clearTimeout(ocrTimer.current);
    ocrTimer.current = setTimeout(() => {
      ocrTimer.current = null;
      if (queryNow.current.searchText.trim() !== "") bumpRefresh();
    }, OCR_REQUERY_MS);
  };

  // A record starred or unstarred: the saved filter drops it from the list, any other marks it.
  const favoriteToggled = (id: string) => {
    if (queryNow.current.filter === "saved") setRecords((rs) => rs.filter((r) => r.id !== id));
    else setRecords((rs) => rs.map((r) => (r.id === id ? { ...r, favorite: !r.favorite } : r)));
  };

  const selected = records.find((r) => r.id === selectedId) ?? records[0] ?? null;

  return {
    searchText,
    setSearchText,
    filter,
    setFilter,
    deviceFilter,
    setDeviceFilter,
    records,
    setRecords,
    nextCursor,
    total,
    selected,
    setSelectedId,
    loading,
    loadingMore,
    error,
    refresh: bumpRefresh,
    refreshCount: refresh,
    loadMore,
    ocrChanged,
    favoriteToggled,
  };
}

export type HistoryPageState = ReturnType<typeof useHistoryPage>;
