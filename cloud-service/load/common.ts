// Shared parts of the load runs: latency figures, client threads and the verdict.
import { isMainThread, parentPort, Worker, workerData } from "node:worker_threads";

// The p-th percentile of ascending values (0 when there are none).
export function percentile(sorted: number[], p: number): number {
  if (sorted.length === 0) return 0;
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

// A Markdown table of count, p50, p95, p99 and max per named list of milliseconds.
export function latencyTable(rows: [string, number[]][]): string {
  const out = ["| action | count | p50 ms | p95 ms | p99 ms | max ms |", "|---|---|---|---|---|---|"];
  for (const [name, list] of rows) {
    const sorted = [...list].sort((x, y) => x - y);
    const f = (p: number) => percentile(sorted, p).toFixed(1);
    out.push(
      `| ${name} | ${sorted.length} | ${f(50)} | ${f(95)} | ${f(99)} | ${(sorted[sorted.length - 1] ?? 0).toFixed(1)} |`,
    );
  }
  return out.join("\n");
}

// Runs `count` client threads of the load script at `url`, each with its data; each says when
// it has warmed up, and all start together once every one has. Answers their results.
export function runThreads<Data, Result>(
  url: string,
  count: number,
  data: (thread: number) => Data,
): Promise<Result[]> {
  const workers: Worker[] = [];
  let ready = 0;
  return Promise.all(
    Array.from(
      { length: count },
      (_, t) =>
        new Promise<Result>((resolve, reject) => {
          // Worker threads do not inherit the TypeScript loader: each registers it first.
          const boot = `import("tsx/esm/api").then((m) => { m.register(); return import(${JSON.stringify(url)}); })`;
          const worker = new Worker(boot, { eval: true, workerData: data(t), argv: process.argv.slice(2) });
          workers.push(worker);
          worker.on("message", (message: Result | "ready") => {
            if (message !== "ready") return resolve(message as Result);
            if (++ready === count) {
              const startAt = Date.now() + 200;
              for (const w of workers) w.postMessage(startAt);
            }
          });
          worker.once("error", reject);
        }),
    ),
  );
}

// The entry of a load script: `main` in the main thread, else the thread's part with its data
// and a wait for the common start (answering its wall-clock time).
export function loadEntry<Data, Result>(
  main: () => Promise<void>,
  thread: (data: Data, startAt: () => Promise<number>) => Promise<Result>,
): void {
  if (isMainThread) {
    main().catch((error) => {
      console.error(`load: ${error instanceof Error ? error.stack : String(error)}`);
      process.exit(1);
    });
    return;
  }
  const startAt = () =>
    new Promise<number>((resolve) => {
      parentPort!.once("message", resolve);
      parentPort!.postMessage("ready");
    });
  thread(workerData as Data, startAt).then((result) => parentPort!.postMessage(result));
}

// Prints the verdict and ends the run: exit status 1 when there are problems.
export function verdict(problems: string[]): void {
  if (problems.length) {
    console.log(`load: FAILED\n  ${problems.join("\n  ")}`);
    process.exit(1);
  }
  console.log("load: passed");
}
