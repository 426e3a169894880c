// Text recognitions in flight for the whole page: views asking for the same record, language and
// force flag share one back-end call instead of recognising twice.
import { invokeDesktop } from "../host/bridge";
import type { OcrText } from "../host/types";

type Recognize = (args: { id: string; language: string | null; force: boolean }) => Promise<OcrText>;

const inFlight = new Map<string, Promise<OcrText>>();

const viaBridge: Recognize = (args) => invokeDesktop<OcrText>("recognize_image", args);

export const ocrKey = (id: string, language: string, force: boolean): string => `${id}:${language}:${force}`;

// An empty language text asks for no particular language and is sent as null.
export function recognizeShared(
  id: string,
  language = "",
  force = false,
  recognize: Recognize = viaBridge,
): Promise<OcrText> {
  const key = ocrKey(id, language, force);
  const pending = inFlight.get(key);
  if (pending) return pending;
  let call: Promise<OcrText>;
  try {
    call = recognize({ id, language: language === "" ? null : language, force });
  } catch (error) {
    call = Promise.reject(error);
  }
  const shared = call.finally(() => {
    if (inFlight.get(key) === shared) inFlight.delete(key);
  });
  inFlight.set(key, shared);
  return shared;
}

export const pendingRecognitions = (): number => inFlight.size;
