// Sign-in for the development service: e-mail one-time codes, cookie sessions, and short-lived
// EdDSA JWTs that the RPC gateway verifies. Mounted at /neondb/auth on the service's origin.
import { randomUUID } from "node:crypto";
import { betterAuth } from "better-auth";
import { APIError, createAuthEndpoint, createAuthMiddleware, isAPIError } from "better-auth/api";
import { bearer, emailOTP, jwt } from "better-auth/plugins";
import { signJWT, type JwtOptions } from "better-auth/plugins/jwt";
import type { Pool } from "pg";
import type { SignInGuard } from "./signinlimits.js";

export const authBasePath = "/neondb/auth";
export const accountTokenSeconds = 15 * 60;
export const anonymousTokenSeconds = 65 * 60;

export interface AuthSettings {
  pool: Pool;
  origin: string; // "https://127.0.0.1:<port>": the only trusted origin, issuer and audience
  secret: string;
  // Where codes go; the code's request is answered once the code is there.
  mail: { deliver(email: string, code: string): void | Promise<void> };
  guard: SignInGuard;
}

// The library's paths that send a code, and those that check one: each check is an attempt,
// so that no path guesses past the limit.
const sendPaths = new Set([
  "/email-otp/send-verification-otp",
  "/email-otp/request-password-reset",
  "/forget-password/email-otp",
]);
const checkPaths = new Set([
  "/sign-in/email-otp",
  "/email-otp/check-verification-otp",
  "/email-otp/verify-email",
  "/email-otp/reset-password",
]);

// The address as the library keys its codes.
function address(body: unknown): string | undefined {
  const email = (body as { email?: unknown } | undefined)?.email;
  return typeof email === "string" ? email.toLowerCase() : undefined;
}

// Whatever the status, the program reads this code as "too many attempts, get a new code later".
function tooMany(waitMs: number, message: string): APIError {
  return new APIError(
    "TOO_MANY_REQUESTS",
    { code: "TOO_MANY_ATTEMPTS", message },
    { "retry-after": String(Math.ceil(waitMs / 1000)) },
  );
}

export function jwtOptions(origin: string): JwtOptions {
  return {
    jwks: { keyPairConfig: { alg: "EdDSA", crv: "Ed25519" } },
    jwt: {
      issuer: origin,
      audience: origin,
      expirationTime: `${accountTokenSeconds}s`,
      definePayload: ({ session }) => ({ sid: session.id, role: "authenticated" }),
    },
  };
}

export function createAuth(settings: AuthSettings) {
  const tokenOptions = jwtOptions(settings.origin);

  // Anonymous bearer tokens for the pairing service. Not the library's anonymous users: their
  // JWTs would carry role "authenticated" and pass as account tokens.
  const anonymousToken = {
    id: "qn-anonymous-token",
    endpoints: {
      anonymousToken: createAuthEndpoint("/token/anonymous", { method: "GET" }, async (ctx) => {
        const now = Math.floor(Date.now() / 1000);
        const token = await signJWT(ctx, {
          options: tokenOptions,
          payload: { sub: `anon:${randomUUID()}`, role: "anonymous", iat: now, exp: now + anonymousTokenSeconds },
        });
        return ctx.json({ token });
      }),
    },
  };

  return betterAuth({
    appName: "Quill Nest development cloud",
    baseURL: settings.origin,
    basePath: authBasePath,
    secret: settings.secret,
    database: settings.pool,
    trustedOrigins: [settings.origin],
    telemetry: { enabled: false },
    // Every client of a loopback service has the same network address: the limits that count
    // are per e-mail address, in the hooks below.
    rateLimit: { enabled: false },
    hooks: {
      before: createAuthMiddleware(async (ctx) => {
        const email = sendPaths.has(ctx.path) || checkPaths.has(ctx.path) ? address(ctx.body) : undefined;
        if (email === undefined) return;
        if (sendPaths.has(ctx.path)) {
          const wait = await settings.guard.send(email);
          if (wait > 0) throw tooMany(wait, "Too many codes were sent to this address; try again later");
        } else {
          const wait = await settings.guard.attempt(email);
          if (wait > 0) throw tooMany(wait, "Too many wrong codes for this address; try again later");
        }
      }),
      after: createAuthMiddleware(async (ctx) => {
        if (!checkPaths.has(ctx.path) || ctx.context.returned === undefined || isAPIError(ctx.context.returned)) return;
        const email = address(ctx.body);
        if (email !== undefined) await settings.guard.succeeded(email);
      }),
    },
    plugins: [
      emailOTP({
        otpLength: 6,
        expiresIn: 300,
        allowedAttempts: 3,
        storeOTP: "hashed",
        sendVerificationOTP: async ({ email, otp }) => {
          await settings.mail.deliver(email, otp);
        },
      }),
      jwt(tokenOptions),
      bearer({ requireSignature: true }),
      anonymousToken,
    ],
  });
}

export type Auth = ReturnType<typeof createAuth>;
