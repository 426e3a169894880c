// Text recognition of one view's image record, and copying what it recognised.
import type { Notify } from "../ui/Toast";
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText, invokeDesktop } from "../host/bridge";
import { recognizeShared } from "./ocrRequests";
import type { ClipboardItem, OcrText } from "../host/types";

// The page asks for no particular language.
const REQUESTED_LANGUAGE = "";

export function useImageOcr(item: ClipboardItem, notify: Notify) {
  const [result, setResult] = useState<OcrText | null>(item.ocr);
  const [resultLanguage, setResultLanguage] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [copying, setCopying] = useState(false);
  const latest = useRef(0);
  const mounted = useRef(true);
  const pending = useRef<Promise<OcrText> | null>(null);
  const copyingRef = useRef(false);
  const state = useRef({ result, resultLanguage, busy });
  state.current = { result, resultLanguage, busy };

  const recognize = useCallback(
    (force = false): Promise<OcrText> => {
      const request = ++latest.current;
      const current = () => mounted.current && request === latest.current;
      if (mounted.current) {
        setBusy(true);
        setError("");
      }
      const call = recognizeShared(item.id, REQUESTED_LANGUAGE, force);
      const mine = call.then(
        (answer) => {
          if (current()) {
            setResult(answer);
            setResultLanguage(REQUESTED_LANGUAGE);
          }
          return answer;
        },
        (failure) => {
          if (current()) setError(errorText(failure));
          throw failure;
        },
      );
      pending.current = mine;
      void mine
        .catch(() => {})
        .finally(() => {
          if (current()) {
            setBusy(false);
            pending.current = null;
          }
        });
      return mine;
    },
    [item.id],
  );

  useEffect(() => {
    mounted.current = true;
    recognize(false).catch(() => {});
    return () => {
      mounted.current = false;
    };
  }, [recognize]);

  const copy = useCallback(async () => {
    if (copyingRef.current) return;
    copyingRef.current = true;
    setCopying(true);
    try {
      const { result: held, resultLanguage: language, busy: running } = state.current;
      let text: string;
      if (held && !running && language === REQUESTED_LANGUAGE) text = held.text;
      else if (running && pending.current) text = (await pending.current).text;
      else text = (await recognize(language !== REQUESTED_LANGUAGE)).text;
      if (text.trim() === "") throw new Error("未识别到文字，可尝试切换识别语言或使用更清晰的图片");
      await invokeDesktop("copy_ocr_text", { id: item.id, text });
      notify("已复制文字");
    } catch (failure) {
      notify(errorText(failure), "error");
    } finally {
      copyingRef.current = false;
      if (mounted.current) setCopying(false);
    }
  }, [item.id, notify, recognize]);

  return { result, busy, error, copying, recognize, copy };
}
