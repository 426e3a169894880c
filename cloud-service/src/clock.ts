// The service's business clock: commit times, the recent window and "serverNow". Tests shift
// or freeze it through the control API, also to let the windows of the sign-in limits pass;
// tokens and sign-in codes always use the real clock.
export class ServiceClock {
  private offsetMs = 0;
  private frozenAt: number | null = null;

  now(): number {
    return this.frozenAt ?? Date.now() + this.offsetMs;
  }

  set(offsetMs: number, frozenAt: number | null): void {
    this.offsetMs = offsetMs;
    this.frozenAt = frozenAt;
  }

  state(): { now: number; offsetMs: number; frozenAt: number | null } {
    return { now: this.now(), offsetMs: this.offsetMs, frozenAt: this.frozenAt };
  }

  reset(): void {
    this.set(0, null);
  }
}
