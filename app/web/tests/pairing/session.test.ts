// @vitest-environment node
// The pairing session on Node's WebCrypto, without a DOM, against the in-memory service and the
// project's phone simulator; the vectors come from scripts/pairing-vectors.mjs (node:crypto).
import { randomBytes, webcrypto } from "node:crypto";
import { describe, expect, it, vi } from "vitest";
import { joinLabel } from "virtual:build-constants";
import { base64urlDecode, base64urlEncode, hexSha256 } from "../../src/pairing/encoding";
import { deriveRequestKey, importRequestKey, signRequest } from "../../src/pairing/signing";
import {
  BAD_VAULT,
  CHANGED,
  CLOSED,
  HELLO_MISMATCH,
  HOLDS_KEY,
  KEY_CHECK_FAILED,
  PairingSession,
  PairingSessionCache,
  contextText,
  deriveChannel,
  hmacBytes,
  type PairState,
} from "../../src/pairing/session";
import vectors from "./vectors.json";
import { makeWorld, phoneJoins, type World } from "./world";

vi.mock("../../../../cloud-service/test/client.ts", () => import("./simClient"));

/* eslint-disable @typescript-eslint/no-explicit-any */
const crypto = webcrypto as unknown as Crypto;
const hexBytes = (text: string) => Uint8Array.from(Buffer.from(text, "hex"));

async function created(world: World): Promise<PairingSession> {
  return PairingSession.create(world.deps);
}

// The desktop confirms, the phone confirms, and the desktop polls until nothing moves.
async function bothConfirm(world: World, session: PairingSession): Promise<void> {
  await session.tick();
  await session.confirm();
  await world.phone.step("/pair/confirm");
}

describe("pairing vectors of the independent script", () => {
  it("derives the request key and signs the canonical text like the back end", async () => {
    const secret = base64urlDecode(vectors.signingJwk.d);
    const key = await deriveRequestKey(crypto, secret);
    expect(base64urlEncode(key)).toBe(vectors.requestKey);
    const signed = await signRequest(
      crypto,
      await importRequestKey(crypto, key),
      JSON.parse(vectors.canonical)[1],
      "/pair/state",
      vectors.raw,
      vectors.now,
      vectors.nonce,
    );
    expect(signed).toEqual({ canonical: vectors.canonical, signature: vectors.mac });
  });

  it("makes the join proof, the context with missing members as null, the hello and the channel", async () => {
    const bootstrap = base64urlDecode(vectors.bootstrap);
    const proof = await hmacBytes(crypto, bootstrap, joinLabel);
    expect(base64urlEncode(proof)).toBe(vectors.joinProof);
    expect(await hexSha256(crypto, proof)).toBe(vectors.joinHash);
    const environment = JSON.parse(vectors.canonical)[1];
    const context = contextText(environment, vectors.id, vectors.desktopPublicKey, vectors.state as PairState);
    expect(context).toBe(vectors.context);
    expect(base64urlEncode(await hmacBytes(crypto, bootstrap, context))).toBe(vectors.hello);
    const privateKey = await crypto.subtle.importKey(
      "jwk",
      vectors.desktopJwk,
      { name: "ECDH", namedCurve: "P-256" },
      false,
      ["deriveBits"],
    );
    const channel = await deriveChannel(crypto, privateKey, vectors.state.phone.publicKey, bootstrap, context);
    const opened = await crypto.subtle.decrypt(
      {
        name: "AES-GCM",
        iv: base64urlDecode(vectors.envelope.nonce) as Uint8Array<ArrayBuffer>,
        additionalData: new TextEncoder().encode(context),
      },
      channel,
      base64urlDecode(vectors.envelope.ciphertext) as Uint8Array<ArrayBuffer>,
    );
    expect(base64urlEncode(opened)).toBe(vectors.recoveryKey);
  });

  it("writes the exact QR text and create body for a fixed random source and fixed keys", async () => {
    const world = makeWorld({ ownerId: null }, { ownerId: null });
    world.service.now = () => vectors.now;
    let drawn = 0;
    const fixed: Crypto = {
      getRandomValues: <T extends ArrayBufferView | null>(array: T) => {
        const bytes = array as unknown as Uint8Array;
        bytes.set(hexBytes(vectors.randomBlocks[drawn++]).subarray(0, bytes.length));
        return array;
      },
      subtle: new Proxy(crypto.subtle, {
        get(target, name) {
          if (name !== "generateKey") return (target as any)[name].bind(target);
          return async (algorithm: EcKeyGenParams, extractable: boolean, usages: KeyUsage[]) => {
            const jwk = algorithm.name === "ECDH" ? vectors.desktopJwk : vectors.signingJwk;
            const { d: _d, ...publicJwk } = jwk;
            return {
              privateKey: await target.importKey(
                "jwk",
                jwk,
                algorithm,
                extractable,
                usages.filter((u) => u !== "verify"),
              ),
              publicKey: await target.importKey(
                "jwk",
                publicJwk,
                algorithm,
                true,
                usages.filter((u) => u === "verify"),
              ),
            };
          };
        },
      }),
    } as Crypto;
    const session = await PairingSession.create({ ...world.deps, crypto: fixed, now: () => vectors.now });
    expect(session.qr).toBe(vectors.qr);
    const create = world.sent.find((c) => c.command === "cloud_pair_request")!.args;
    expect(create.requestKey).toBe(vectors.requestKey);
    expect(JSON.parse(create.raw)).toMatchObject({
      id: vectors.id,
      publicKey: vectors.desktopPublicKey,
      signingKey: vectors.signingKey,
      tokenHash: vectors.tokenHash,
      joinHash: vectors.joinHash,
    });
    expect(Object.keys(JSON.parse(create.raw))).toEqual([
      "deviceId",
      "environment",
      "hasKey",
      "ownerId",
      "id",
      "publicKey",
      "signingKey",
      "tokenHash",
      "joinHash",
    ]);
  });
});

describe("base64url", () => {
  it.each([
    ["-_8", [251, 255]],
    ["+/8=", [251, 255]],
    ["+/8", [251, 255]],
    ["", []],
    ["AA==", [0]],
  ])("decodes %j", (text, bytes) => {
    expect([...base64urlDecode(text)]).toEqual(bytes);
  });

  it.each(["A", "AA=", "AAA==", "AA=A", "A A", "AA.A", "AAAA====", "Ä"])("refuses %j", (text) => {
    expect(() => base64urlDecode(text)).toThrow();
  });

  it("encodes exactly the view, not its whole buffer", () => {
    const buffer = Uint8Array.from([1, 2, 3, 250, 251, 252]);
    expect(base64urlEncode(buffer.subarray(3))).toBe("-vv8");
    expect(base64urlEncode(buffer.buffer)).toBe("AQID-vv8");
  });
});

describe("creating a session", () => {
  const rewrites: [string, (reply: any) => any][] = [
    ["version 1", (r) => ({ ...r, version: 1 })],
    ["another environment", (r) => ({ ...r, environment: "other:env:v1" })],
    ["another id", (r) => ({ ...r, id: base64urlEncode(randomBytes(32)) })],
    [
      "another deviceId",
      (r) => ({ ...r, desktop: { ...r.desktop, deviceId: "00000000-0000-4000-8000-000000000000" } }),
    ],
    ["ownerId A against null", (r) => ({ ...r, desktop: { ...r.desktop, ownerId: "A" } })],
    ["expiresAt missing", ({ expiresAt: _e, ...r }) => r],
    ["expiresAt past", (r) => ({ ...r, expiresAt: Date.now() - 1 })],
    ["expiresAt a year ahead", (r) => ({ ...r, expiresAt: Date.now() + 365 * 86_400_000 })],
  ];
  it.each(rewrites)("refuses a reply with %s, closing the session and cancelling it", async (_name, rewrite) => {
    const world = makeWorld({ ownerId: null }, { ownerId: null });
    world.backend.rewrite = (path, reply) => (path === "/pair/create" ? rewrite(reply) : reply);
    await expect(created(world)).rejects.toThrow(CHANGED);
    expect(world.paths()).toEqual(["/pair/create", "/pair/cancel"]);
    expect([...world.service.pairs.values()][0].state).toBe("cancelled");
  });

  it("takes the end time of a service whose clock runs minutes ahead", async () => {
    const world = makeWorld({ ownerId: null }, { ownerId: null });
    const ahead = Date.now() + 540_000;
    world.backend.rewrite = (path, reply) => (path === "/pair/create" ? { ...reply, expiresAt: ahead } : reply);
    const session = await created(world);
    expect(session.state.expiresAt).toBe(ahead);
  });

  it("sends the request key with create only, and a signature the service accepts on every request", async () => {
    const world = makeWorld({ ownerId: "A", key: true }, { ownerId: "A" });
    const session = await created(world);
    await session.tick();
    await session.close();
    const requests = world.sent.filter((c) => c.command === "cloud_pair_request").map((c) => c.args);
    expect(requests.map((r) => [r.path, r.requestKey === null])).toEqual([
      ["/pair/create", false],
      ["/pair/state", true],
      ["/pair/cancel", true],
    ]);
    expect(world.service.refused).toEqual([]);
  });
});

describe("replies and revisions", () => {
  it("ignores a reply older than the state held and takes one without revision when none is held", async () => {
    const world = makeWorld({ ownerId: "A", key: true }, { ownerId: "A" });
    const session = await created(world);
    world.backend.rewrite = (path, reply) =>
      path === "/pair/state" ? { ...reply, revision: 0, state: "older" } : reply;
    await session.tick();
    expect(session.state.state).toBe("pending");
    world.backend.rewrite = (path, reply) => {
      if (path !== "/pair/state") return reply;
      const { revision: _r, ...rest } = reply;
      return { ...rest, state: "unrevised" };
    };
    session.state = { ...session.state, revision: undefined };
    await session.tick().catch(() => {});
    expect(session.state.state).toBe("unrevised");
  });
});

describe("the protocol", () => {
  it("a confirmation pressed before the hello is sent by the first tick that sees it", async () => {
    const world = makeWorld({ ownerId: "A", key: true }, { ownerId: "A" });
    const session = await created(world);
    await phoneJoins(world, session.qr, false);
    await session.tick();
    await session.confirm();
    expect(session.confirmationRequested).toBe(true);
    expect(world.paths()).not.toContain("/pair/confirm");
    await world.phone.step("/pair/hello", { hello: world.phone.helloProof() });
    await session.tick();
    expect(world.paths().filter((p) => p === "/pair/confirm")).toHaveLength(1);
    expect(session.state.confirmations?.desktop).toBe(true);
  });

  it("a hello that is not the HMAC of the context fails and sends no confirmation", async () => {
    const world = makeWorld({ ownerId: "A", key: true }, { ownerId: "A" });
    const session = await created(world);
    await phoneJoins(world, session.qr, false);
    await world.phone.step("/pair/hello", { hello: base64urlEncode(randomBytes(32)) });
    await session.tick();
    await expect(session.confirm()).rejects.toThrow(HELLO_MISMATCH);
    expect(world.paths()).not.toContain("/pair/confirm");
  });

  it("both devices on one account answer noop", async () => {
    const world = makeWorld({ ownerId: "A", key: true }, { ownerId: "A", key: true });
    const session = await created(world);
    await phoneJoins(world, session.qr);
    expect(await session.tick()).toBe("noop");
    expect(await session.tick()).toBe("noop");
  });

  it("a key handed to the phone ends in source-complete, the key sealed for the channel", async () => {
    const world = makeWorld({ ownerId: "A", key: true }, { ownerId: null });
    const session = await created(world);
    await phoneJoins(world, session.qr);
    await bothConfirm(world, session);
    expect(await session.tick()).toBe("waiting");
    expect(world.paths()).toContain("/pair/key");
    await world.phone.step("/pair/state");
    expect(world.phone.receive().equals(world.backend.account.recoveryKey!)).toBe(true);
    await world.phone.step("/pair/finish");
    expect(await session.tick()).toBe("source-complete");
    expect(world.backend.installs).toEqual([]);
  });

  it("a grant received from the phone is checked and installed", async () => {
    const world = makeWorld({ ownerId: null }, { ownerId: "B", key: true });
    const session = await created(world);
    await phoneJoins(world, session.qr);
    await bothConfirm(world, session);
    await world.phone.step("/pair/key", { envelope: world.phone.keyEnvelope() });
    expect(await session.tick()).toBe("installed");
    expect(world.backend.installs).toMatchObject([{ kind: "temporary", ownerId: "B", id: session.id }]);
    expect(world.paths().slice(-2)).toEqual(["/pair/state", "/pair/finish"]);
  });

  it("select sends the chosen source and clears a requested confirmation", async () => {
    const world = makeWorld({ ownerId: "A", key: true }, { ownerId: "B", key: true });
    const session = await created(world);
    await phoneJoins(world, session.qr);
    await session.tick();
    expect(session.state.decision?.kind).toBe("choose-source");
    session.confirmationRequested = true;
    await session.select("desktop");
    expect(session.confirmationRequested).toBe(false);
    expect(JSON.parse(world.sent.at(-1)!.args.raw)).toEqual({ id: session.id, side: "desktop", source: "desktop" });
    expect(session.state.decision).toMatchObject({ kind: "temporary", source: "desktop" });
  });

  it("a source chosen again needs its own confirmation, sent once the phone's new hello arrives", async () => {
    const world = makeWorld({ ownerId: "A", key: true }, { ownerId: "B", key: true });
    const session = await created(world);
    await phoneJoins(world, session.qr);
    await session.tick();
    await session.select("desktop");
    await world.phone.step("/pair/state");
    await world.phone.step("/pair/hello", { hello: world.phone.helloProof() });
    await session.tick();
    await session.confirm();
    await session.select("desktop");
    // Pressed before the phone's new hello: sent by the tick that sees it.
    await session.confirm();
    await world.phone.step("/pair/state");
    await world.phone.step("/pair/hello", { hello: world.phone.helloProof() });
    await session.tick();
    expect(world.paths().filter((p) => p === "/pair/confirm")).toHaveLength(2);
    expect(world.service.pairs.get(session.id)!.confirmDesktop).toBe(true);
  });

  it("refuses a temporary grant onto a desktop that holds its own key before confirming", async () => {
    const world = makeWorld({ ownerId: "A", key: true }, { ownerId: "B", key: true });
    const session = await created(world);
    await phoneJoins(world, session.qr, false);
    await session.tick();
    await session.select("phone");
    await world.phone.step("/pair/state");
    await world.phone.step("/pair/hello", { hello: world.phone.helloProof() });
    await session.tick();
    await expect(session.confirm()).rejects.toThrow(HOLDS_KEY);
    expect(world.paths()).not.toContain("/pair/confirm");
  });

  it.each([
    ["a vault check of version 2", (vault: any) => ({ ...vault, v: 2 }), false, BAD_VAULT],
    ["a key that does not open the vault check", (vault: any) => vault, true, KEY_CHECK_FAILED],
  ])("%s fails and installs nothing", async (_name, vaultRewrite, wrongKey, message) => {
    const world = makeWorld({ ownerId: null }, { ownerId: "B", key: true });
    const session = await created(world);
    await phoneJoins(world, session.qr);
    await bothConfirm(world, session);
    world.service.vaults.set("B", vaultRewrite(world.service.vaults.get("B")));
    await world.phone.step("/pair/key", { envelope: world.phone.keyEnvelope(wrongKey ? randomBytes(32) : undefined) });
    await expect(session.tick()).rejects.toThrow(message);
    expect(world.backend.installs).toEqual([]);
    expect(world.paths()).not.toContain("/pair/finish");
  });

  it("a failed /pair/key is sent again with the same envelope", async () => {
    const world = makeWorld({ ownerId: "A", key: true }, { ownerId: "A" });
    const session = await created(world);
    await phoneJoins(world, session.qr);
    await bothConfirm(world, session);
    let failures = 1;
    world.before = (command, args) => {
      if (command === "cloud_pair_request" && args.path === "/pair/key" && failures-- > 0) throw "无法连接扫码授权服务";
    };
    await expect(session.tick()).rejects.toBe("无法连接扫码授权服务");
    await session.tick();
    const sent = world.sent.filter((c) => c.args.path === "/pair/key").map((c) => JSON.parse(c.args.raw).envelope);
    expect(sent).toHaveLength(2);
    expect(sent[1]).toEqual(sent[0]);
    expect(world.backend.keyReads).toBe(1);
    expect(world.service.pairs.get(session.id)!.envelope).toEqual(sent[0]);
  });
});

describe("a confirmation that went wrong", () => {
  it.each([
    ["the key handed to a phone of the account", { ownerId: "A", key: true }, { ownerId: "A" }, "source-complete"],
    ["a grant received from the phone", { ownerId: null }, { ownerId: "B", key: true }, "installed"],
  ] as const)(
    "recorded by the service but its answer lost: %s goes on and finishes",
    async (_name, desktop, phone, result) => {
      const world = makeWorld(desktop, phone);
      const session = await created(world);
      await phoneJoins(world, session.qr);
      await session.tick();
      let lose = true;
      world.after = (command, args) => {
        if (command === "cloud_pair_request" && args.path === "/pair/confirm" && lose) {
          lose = false;
          throw "无法连接扫码授权服务";
        }
      };
      await expect(session.confirm()).rejects.toBe("无法连接扫码授权服务");
      expect(world.service.pairs.get(session.id)!.confirmDesktop).toBe(true);
      await world.phone.step("/pair/confirm");
      if (result === "source-complete") {
        expect(await session.tick()).toBe("waiting");
        expect(world.paths()).toContain("/pair/key");
        await world.phone.step("/pair/state");
        world.phone.receive();
        await world.phone.step("/pair/finish");
      } else {
        await world.phone.step("/pair/key", { envelope: world.phone.keyEnvelope() });
      }
      expect(await session.tick()).toBe(result);
      expect(world.paths().filter((p) => p === "/pair/confirm")).toHaveLength(1);
      expect(world.service.refused).toEqual([]);
    },
  );

  it.each([
    ["pressed after the hello", true],
    ["pressed before the hello", false],
  ])(
    "a wrong hello %s withdraws the confirmation and keeps refusing until the phone proves the secret",
    async (_name, helloFirst) => {
      const world = makeWorld({ ownerId: "A", key: true }, { ownerId: "A" });
      const session = await created(world);
      await phoneJoins(world, session.qr, false);
      const wrong = () => world.phone.step("/pair/hello", { hello: base64urlEncode(randomBytes(32)) });
      if (helloFirst) {
        await wrong();
        await session.tick();
        await expect(session.confirm()).rejects.toThrow(HELLO_MISMATCH);
      } else {
        await session.tick();
        await session.confirm();
        await wrong();
        await expect(session.tick()).rejects.toThrow(HELLO_MISMATCH);
      }
      expect(session.confirmationRequested).toBe(false);
      await expect(session.tick()).rejects.toThrow(HELLO_MISMATCH);
      expect(world.paths()).not.toContain("/pair/confirm");
      // The phone sends the right proof: the user confirms again and it goes through.
      await world.phone.step("/pair/hello", { hello: world.phone.helloProof() });
      expect(await session.tick()).toBe("waiting");
      await session.confirm();
      expect(world.paths().filter((p) => p === "/pair/confirm")).toHaveLength(1);
    },
  );
});

describe("a lying service", () => {
  it("confirmations reported before the click move no key", async () => {
    const world = makeWorld({ ownerId: "A", key: true }, { ownerId: "A" });
    const session = await created(world);
    await phoneJoins(world, session.qr);
    world.backend.rewrite = (path, reply) =>
      path === "/pair/state" ? { ...reply, confirmations: { desktop: true, phone: true } } : reply;
    for (let i = 0; i < 3; i++) expect(await session.tick()).toBe("waiting");
    expect(world.sent.map((c) => c.command)).not.toContain("cloud_pair_key");
    expect(world.paths()).not.toContain("/pair/key");
    expect(world.sent.map((c) => c.command)).not.toContain("cloud_pair_install");
  });

  it("a consumed state with an envelope before the click installs nothing", async () => {
    const world = makeWorld({ ownerId: null }, { ownerId: "B", key: true });
    const session = await created(world);
    await phoneJoins(world, session.qr);
    const envelope = world.phone.keyEnvelope();
    const vault = world.service.vaults.get("B");
    world.backend.rewrite = (path, reply) =>
      path === "/pair/state"
        ? {
            ...reply,
            state: "consumed",
            confirmations: { desktop: true, phone: true },
            envelope,
            vault,
            receipt: { expiresAt: Date.now() + 86_400_000 },
          }
        : reply;
    expect(await session.tick()).toBe("waiting");
    expect(world.sent.map((c) => c.command)).not.toContain("cloud_pair_install");
  });

  it("a decision changed after the confirmation waits and sends no key", async () => {
    const world = makeWorld({ ownerId: "A", key: true }, { ownerId: "A" });
    const session = await created(world);
    await phoneJoins(world, session.qr);
    await bothConfirm(world, session);
    world.backend.rewrite = (path, reply) =>
      path === "/pair/state" ? { ...reply, decision: { ...reply.decision, ownerId: "B" } } : reply;
    expect(await session.tick()).toBe("waiting");
    expect(world.backend.keyReads).toBe(0);
    expect(world.paths()).not.toContain("/pair/key");
  });
});

describe("closing", () => {
  it("cancels only while pending, lowers the counter once and wipes the secrets", async () => {
    const world = makeWorld({ ownerId: "A", key: true }, { ownerId: "A" });
    const session = await created(world);
    await session.activate();
    expect(world.backend.activity).toBe(1);
    await session.close();
    await session.close();
    expect(world.backend.activityCalls).toEqual([true, false]);
    expect(world.backend.activity).toBe(0);
    expect([...session.bootstrap].every((b) => b === 0)).toBe(true);
    expect(session.token).toBe("");
    expect(world.paths().filter((p) => p === "/pair/cancel")).toHaveLength(1);

    const done = makeWorld({ ownerId: "A", key: true }, { ownerId: "A", key: true });
    const other = await created(done);
    other.state = { ...other.state, state: "consumed" };
    await other.close();
    expect(done.paths()).not.toContain("/pair/cancel");
  });

  it("raises and lowers the pause one call at a time, the counter balanced whatever the order", async () => {
    const world = makeWorld({ ownerId: "A", key: true }, { ownerId: "A" });
    const session = await created(world);
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    world.before = (command) => (command === "cloud_pair_activity" ? held : undefined);
    // Raised, lowered and raised again while the first call is on its way: one call in all.
    const calls = [session.activate(), session.pause(), session.activate()];
    release();
    await Promise.all(calls);
    expect(world.backend.activityCalls).toEqual([true]);
    world.before = null;
    await session.activate();
    await session.pause();
    await session.pause();
    expect(world.backend.activityCalls).toEqual([true, false]);
    // Lowered while the raise is on its way: it is lowered again once the raise has been answered.
    let again!: () => void;
    world.before = (command) => (command === "cloud_pair_activity" ? new Promise<void>((r) => (again = r)) : undefined);
    const raising = session.activate();
    await vi.waitFor(() => expect(again).toBeTypeOf("function"));
    const lowering = session.pause();
    world.before = null;
    again();
    await Promise.all([raising, lowering]);
    expect(world.backend.activityCalls).toEqual([true, false, true, false]);
    await session.close();
    expect(world.backend.activity).toBe(0);
    expect(world.backend.activityCalls).toHaveLength(4);
  });

  it("an activation that completes after closing lowers the counter at once", async () => {
    const world = makeWorld({ ownerId: "A", key: true }, { ownerId: "A" });
    const session = await created(world);
    world.before = (command) => {
      if (command === "cloud_pair_activity") session.close().catch(() => {});
    };
    await session.activate();
    expect(world.backend.activityCalls).toEqual([true, false]);
    expect(session.active).toBe(false);
  });

  it("closing during the receive answers waiting; closing before the install refuses it", async () => {
    const world = makeWorld({ ownerId: null }, { ownerId: "B", key: true });
    const session = await created(world);
    await phoneJoins(world, session.qr);
    await bothConfirm(world, session);
    await world.phone.step("/pair/key", { envelope: world.phone.keyEnvelope() });
    const subtle = world.deps.crypto.subtle;
    world.deps.crypto = {
      getRandomValues: world.deps.crypto.getRandomValues.bind(world.deps.crypto),
      subtle: new Proxy(subtle, {
        get: (target, name) =>
          name === "decrypt"
            ? (...args: unknown[]) => {
                session.close().catch(() => {});
                return (target.decrypt as (...a: unknown[]) => Promise<ArrayBuffer>).apply(target, args);
              }
            : (target as any)[name].bind(target),
      }),
    } as Crypto;
    expect(await session.tick()).toBe("waiting");
    expect(world.paths()).not.toContain("/pair/finish");
    expect(world.backend.installs).toEqual([]);

    const again = makeWorld({ ownerId: null }, { ownerId: "B", key: true });
    const second = await created(again);
    await phoneJoins(again, second.qr);
    await bothConfirm(again, second);
    await again.phone.step("/pair/key", { envelope: again.phone.keyEnvelope() });
    again.after = (command, args) => {
      if (command === "cloud_pair_request" && args.path === "/pair/finish") second.close().catch(() => {});
    };
    await expect(second.tick()).rejects.toThrow(CLOSED);
    expect(again.sent.map((c) => c.command)).not.toContain("cloud_pair_install");
  });
});

describe("the session cache", () => {
  function stub(leftMs: number) {
    return { state: { expiresAt: now + leftMs }, close: vi.fn(async () => {}) } as unknown as PairingSession & {
      close: ReturnType<typeof vi.fn>;
    };
  }
  const now = 1_000_000;

  it("take discards a session with exactly 90,000 ms left and hands out a new one", async () => {
    const sessions = [stub(90_000), stub(300_000)];
    const cache = new PairingSessionCache(
      async () => sessions.shift()!,
      () => now,
    );
    const first = sessions[0];
    cache.prepare();
    await Promise.resolve();
    await Promise.resolve();
    const taken = await cache.take();
    expect(first.close).toHaveBeenCalledTimes(1);
    expect(taken.state.expiresAt).toBe(now + 300_000);
    expect(cache.held).toBe(false);
  });

  it("refresh drops a failed entry, renews a stale one and keeps a fresh one", async () => {
    let made = 0;
    const left = [91_000, 10_000, 300_000];
    const cache = new PairingSessionCache(
      async () => {
        made++;
        return stub(left.shift()!);
      },
      () => now,
    );
    cache.prepare();
    await new Promise((r) => setTimeout(r));
    cache.refresh();
    expect(made).toBe(1);
    const failing = new PairingSessionCache(
      () => Promise.reject(new Error("x")),
      () => now,
    );
    failing.prepare();
    await new Promise((r) => setTimeout(r));
    failing.refresh();
    expect(failing.held).toBe(false);
    cache.clear();
    cache.prepare();
    await new Promise((r) => setTimeout(r));
    cache.refresh();
    expect(made).toBe(3);
    expect(cache.held).toBe(true);
  });

  it("clear closes a session that is still being made once it arrives", async () => {
    const session = stub(300_000);
    let resolve!: (s: PairingSession) => void;
    const cache = new PairingSessionCache(
      () => new Promise((r) => (resolve = r)),
      () => now,
    );
    cache.prepare();
    cache.clear();
    resolve(session);
    await new Promise((r) => setTimeout(r));
    expect(session.close).toHaveBeenCalledTimes(1);
  });
});
