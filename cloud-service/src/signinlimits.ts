// Limits of sign-in per e-mail address (sql/080_signin_limits.sql): codes sent within a window,
// and failed attempts across codes before the address is locked. Every client of a loopback
// service has the same network address, so the limits go by e-mail address, in PostgreSQL.
import type { Pool } from "pg";

export const signInLimitNames = {
  sends: "sends",
  sendWindowMs: "send_window_ms",
  failures: "failures",
  lockMs: "lock_ms",
} as const;
export type SignInLimits = Partial<Record<keyof typeof signInLimitNames, number | null>>;

export class SignInGuard {
  constructor(
    private readonly pool: Pool,
    private readonly now: () => number,
  ) {}

  // Each answers 0 when the request may go on, else the milliseconds until it may.
  async send(email: string): Promise<number> {
    return this.ask("select api.signin_send($1, $2)::text as wait", email);
  }

  async attempt(email: string): Promise<number> {
    return this.ask("select api.signin_attempt($1, $2)::text as wait", email);
  }

  async succeeded(email: string): Promise<void> {
    await this.pool.query("select api.signin_succeeded($1)", [email]);
  }

  async set(limits: SignInLimits): Promise<void> {
    for (const [key, name] of Object.entries(signInLimitNames)) {
      const value = limits[key as keyof SignInLimits];
      if (value !== undefined) await this.pool.query("select api.set_signin_limit($1, $2)", [name, value]);
    }
  }

  private async ask(text: string, email: string): Promise<number> {
    return Number((await this.pool.query<{ wait: string }>(text, [email, this.now()])).rows[0].wait);
  }
}
