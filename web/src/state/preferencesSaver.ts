// One preferences save in flight at a time; meanwhile only the latest
// document waits to be sent next. Two saves in flight could land in either
// order and leave an older document stored.
export class PreferencesSaver {
  private inFlight = false;
  private next: string | null = null;
  private idle: Promise<void> = Promise.resolve();
  private settle: () => void = () => {};

  constructor(
    private readonly send: (payload: string) => Promise<void>,
    private readonly onFailure: (error: unknown) => void,
  ) {}

  save(payload: string): void {
    if (this.inFlight) {
      this.next = payload;
      return;
    }
    this.inFlight = true;
    this.idle = new Promise((resolve) => (this.settle = resolve));
    void this.run(payload);
  }

  // Resolves once nothing is in flight or waiting.
  whenIdle(): Promise<void> {
    return this.idle;
  }

  private async run(payload: string | null): Promise<void> {
    while (payload !== null) {
      try {
        await this.send(payload);
      } catch (error) {
        this.onFailure(error);
      }
      payload = this.next;
      this.next = null;
    }
    this.inFlight = false;
    this.settle();
  }
}
