// A pairing world for the session tests: the in-memory service, the back end's pairing commands
// over it, a desktop account and the project's phone simulator routed to the same service.
import { randomBytes, randomUUID, webcrypto } from "node:crypto";
import { PhoneSim } from "../../../../cloud-service/test/sim/pairing";
import type { PairingDeps } from "../../src/pairing/session";
import { FakePairingBackend, FakePairingService, sealVault } from "./fakeService";
import { routeSimulatorTo } from "./simClient";

/* eslint-disable @typescript-eslint/no-explicit-any */

export interface Side {
  ownerId: string | null;
  key?: boolean;
}

export interface World {
  service: FakePairingService;
  backend: FakePairingBackend;
  phone: PhoneSim;
  deps: PairingDeps;
  // Every command the session sent, with its arguments.
  sent: { command: string; args: any }[];
  paths(): string[];
  // Runs before a command reaches the back end; throwing fails the command.
  before: ((command: string, args: any) => void | Promise<void>) | null;
  // Runs after the back end answered, before the session sees the answer.
  after: ((command: string, args: any, answer: any) => void | Promise<void>) | null;
}

export function makeWorld(desktop: Side, phone: Side): World {
  const service = new FakePairingService();
  routeSimulatorTo(service);
  const keys = new Map<string, Buffer>();
  const keyOf = (owner: string) => {
    if (!keys.has(owner)) {
      keys.set(owner, randomBytes(32));
      service.vaults.set(owner, sealVault(owner, keys.get(owner)!));
    }
    return keys.get(owner)!;
  };
  const backend = new FakePairingBackend(service, {
    deviceId: randomUUID(),
    ownerId: desktop.ownerId,
    recoveryKey: desktop.ownerId && desktop.key ? keyOf(desktop.ownerId) : null,
  });
  const sim = new PhoneSim(
    {
      token: "phone-token",
      ownerId: phone.ownerId,
      recoveryKey: phone.ownerId && phone.key ? keyOf(phone.ownerId) : null,
    },
    randomUUID(),
  );
  // Owners that nobody holds a key of still have a vault check at the service.
  for (const side of [desktop, phone]) if (side.ownerId) keyOf(side.ownerId);
  const world: World = {
    service,
    backend,
    phone: sim,
    sent: [],
    paths: () => world.sent.filter((c) => c.command === "cloud_pair_request").map((c) => c.args.path),
    before: null,
    after: null,
    deps: {
      invoke: async (command: string, args: any = {}) => {
        world.sent.push({ command, args: JSON.parse(JSON.stringify(args)) });
        await world.before?.(command, args);
        const answer = await backend.invoke(command, args);
        await world.after?.(command, args, answer);
        return answer;
      },
      now: () => Date.now(),
      crypto: webcrypto as unknown as Crypto,
    } as PairingDeps,
  };
  return world;
}

// The phone scans, joins and proves the QR secret.
export async function phoneJoins(world: World, qr: string, hello = true): Promise<void> {
  world.phone.scan(qr);
  const joined = await world.phone.join();
  if (joined.status !== 200) throw new Error(`join: ${JSON.stringify(joined.body)}`);
  if (hello && ["temporary", "permanent-key"].includes(world.phone.state.decision?.kind))
    await world.phone.step("/pair/hello", { hello: world.phone.helloProof() });
}
