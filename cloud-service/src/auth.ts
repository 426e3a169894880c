// Sign-in for the development service: e-mail one-time codes, cookie sessions, and short-lived
// EdDSA JWTs that the RPC gateway verifies. Mounted at /neondb/auth on the service's origin.
import { randomUUID } from "node:crypto";
import { betterAuth } from "better-auth";
import { createAuthEndpoint } from "better-auth/api";
import { bearer, emailOTP, jwt } from "better-auth/plugins";
import { signJWT, type JwtOptions } from "better-auth/plugins/jwt";
import type { Pool } from "pg";
import type { MailSink } from "./mail.js";

export const authBasePath = "/neondb/auth";
export const accountTokenSeconds = 15 * 60;
export const anonymousTokenSeconds = 65 * 60;

export interface AuthSettings {
  pool: Pool;
  origin: string; // "https://127.0.0.1:<port>": the only trusted origin, issuer and audience
  secret: string;
  mail: MailSink;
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
    // Every client of a loopback service has the same address.
    rateLimit: { enabled: false },
    plugins: [
      emailOTP({
        otpLength: 6,
        expiresIn: 300,
        allowedAttempts: 3,
        storeOTP: "hashed",
        sendVerificationOTP: async ({ email, otp }) => {
          settings.mail.deliver(email, otp);
        },
      }),
      jwt(tokenOptions),
      bearer({ requireSignature: true }),
      anonymousToken,
    ],
  });
}

export type Auth = ReturnType<typeof createAuth>;
