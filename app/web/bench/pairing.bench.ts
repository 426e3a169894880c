// Pairing in Chromium on the built page: the QR code shown from a prepared session after the
// click on "扫码连接", and the phone's "/pair/key" until the page's notice. Twenty runs each by
// hand (`npm run bench`), two with QN_BENCH_SMOKE=1. Prints p50 and p95 against the targets.
import { describe, expect, it, vi } from "vitest";
import { PhoneSim } from "../../../cloud-service/test/sim/pairing";
import { openDevices, phoneOnB, phoneOnBScans, signedIn, signedOut } from "../e2e/pairingPage";
import { useBrowser } from "../e2e/support";

vi.mock("../../../cloud-service/test/client.ts", () => import("../tests/pairing/simClient"));

const runs = process.env.QN_BENCH_SMOKE ? 2 : 20;
const smoke = Boolean(process.env.QN_BENCH_SMOKE);
const { browser, server } = useBrowser();

function report(name: string, samples: number[], targetMs: number) {
  const sorted = [...samples].sort((a, b) => a - b);
  const at = (q: number) => sorted[Math.min(sorted.length - 1, Math.ceil(q * sorted.length) - 1)];
  const p95 = at(0.95);
  console.log(`${name}: [${samples.map((s) => s.toFixed(0)).join(", ")}]`);
  console.log(
    `${name}: ${samples.length} runs, p50 ${at(0.5).toFixed(1)} ms, p95 ${p95.toFixed(1)} ms (target ≤ ${targetMs} ms)`,
  );
  // The smoke run only shows that the measurement works; the figures count by hand.
  if (!smoke) expect(p95).toBeLessThanOrEqual(targetMs);
}

describe("pairing benchmark", () => {
  it("shows the QR code from a prepared session", async () => {
    const opened = await openDevices(browser(), server(), {
      account: { ownerId: "A", key: true },
      seed: { cloud: { status: signedIn } },
    });
    const { page, service } = opened;
    const samples: number[] = [];
    // Two runs first warm the page's code paths; they are not counted.
    for (let i = 0; i < runs + 2; i++) {
      await expect.poll(() => service.pairs.size, { timeout: 30_000 }).toBe(i + 1);
      await page.locator("dialog[open] .device-account-tools").waitFor();
      const ms = await page.evaluate(
        () =>
          new Promise<number>((resolve) => {
            const button = [
              ...document.querySelectorAll<HTMLButtonElement>("dialog[open] .device-account-tools button"),
            ].find((b) => b.textContent === "扫码连接")!;
            const observer = new MutationObserver(() => {
              if (!document.querySelector("dialog[open] .device-qr-frame img")) return;
              observer.disconnect();
              resolve(performance.now() - start);
            });
            observer.observe(document.body, { subtree: true, childList: true });
            const start = performance.now();
            button.click();
          }),
      );
      if (i >= 2) samples.push(ms);
      await page.getByRole("button", { name: "返回设备" }).click();
    }
    report("QR shown from a prepared session (Chromium)", samples, 100);
    await opened.close();
  });

  it("reports the phone's key with the notice", async () => {
    const samples: number[] = [];
    for (let i = 0; i < runs; i++) {
      const opened = await openDevices(browser(), server(), {
        account: { ownerId: null, key: false },
        seed: { cloud: { status: signedOut } },
      });
      const { page, service } = opened;
      const phone = await phoneOnBScans(opened, phoneOnB(PhoneSim));
      await page.getByRole("button", { name: "确认授权与连接" }).click();
      await expect.poll(() => service.pairs.get(phone.id)!.confirmDesktop).toBe(true);
      await phone.step("/pair/state");
      const start = performance.now();
      await phone.step("/pair/key", { envelope: phone.keyEnvelope() });
      await page.waitForFunction(() =>
        document.querySelector(".toast")?.textContent?.includes("已完成临时授权，有效期 24 小时"),
      );
      samples.push(performance.now() - start);
      await opened.close();
    }
    report("phone's /pair/key to the notice (Chromium, fake back end)", samples, 900);
  });
});
