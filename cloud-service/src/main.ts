// The development cloud service: HTTPS on loopback for the auth paths and the RPC gateway,
// served by several worker processes, and the control API on a second loopback port,
// served by the primary process. Settings come from the environment that
// scripts/with-cloud-service.sh and scripts/cloud-service.sh set.
import cluster from "node:cluster";
import { runPrimary } from "./primary.js";
import { log } from "./serve.js";
import { runWorker } from "./worker.js";

const role = cluster.isPrimary ? "start" : "worker start";
(cluster.isPrimary ? runPrimary() : runWorker()).catch((error) => {
  log(`${role} failed: ${error instanceof Error ? error.stack : String(error)}`);
  process.exit(1);
});
