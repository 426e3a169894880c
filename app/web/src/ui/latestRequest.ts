import { useRef } from "react";

// Tells whether an answer still belongs to the newest request of its kind: a later request, a
// changed query or an unmounted owner makes every earlier answer stale, and a stale answer is
// dropped rather than shown over a newer one.
export class LatestRequest {
  private generation = 0;

  // Starts a request that supersedes all earlier ones; its answer counts while the check is true.
  begin(): () => boolean {
    const n = ++this.generation;
    return () => this.generation === n;
  }

  // A check for the request now current, for work that rides on it without superseding it.
  current(): () => boolean {
    const n = this.generation;
    return () => this.generation === n;
  }

  // Makes every answer still out stale.
  cancel(): void {
    this.generation++;
  }
}

export function useLatestRequest(): LatestRequest {
  const ref = useRef<LatestRequest | null>(null);
  if (ref.current === null) ref.current = new LatestRequest();
  return ref.current;
}
