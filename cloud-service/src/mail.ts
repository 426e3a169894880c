// Where the development service "sends" its sign-in codes: each address keeps its last code,
// for the tests and for a developer signing in by hand.
export class MailSink {
  private readonly last = new Map<string, string>();

  deliver(email: string, code: string): void {
    this.last.set(email.toLowerCase(), code);
  }

  lastCode(email: string): string | undefined {
    return this.last.get(email.toLowerCase());
  }

  clear(): void {
    this.last.clear();
  }
}
