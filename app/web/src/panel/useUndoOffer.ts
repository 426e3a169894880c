import { useEffect, useState } from "react";

export interface UndoOffer {
  id: string;
  until: number;
  // A cleared batch is undone by its token, a single deletion by the record's id.
  batch: boolean;
}

// The standing offer to undo the last deletion, withdrawn when its time is up.
export function useUndoOffer() {
  const [offer, setOffer] = useState<UndoOffer | null>(null);
  useEffect(() => {
    if (!offer) return;
    const timer = setTimeout(() => setOffer(null), Math.max(0, offer.until - Date.now()));
    return () => clearTimeout(timer);
  }, [offer]);
  return { offer, setOffer };
}
