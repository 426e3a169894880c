-- Pairing sessions between a desktop and a phone, the nonces of signed requests, and the
-- temporary grants that a finished pairing gives a device of another (or no) account.
create extension if not exists pgcrypto with schema public;

create table if not exists qn.pairs (
  id text primary key,
  state text not null,                 -- pending, consumed, cancelled
  created_at bigint not null,
  expires_at bigint not null,
  revision bigint not null,
  desktop jsonb not null,              -- deviceId, ownerId, hasKey, signingKey, tokenHash
  desktop_key bytea not null,          -- request key of the desktop's requests
  join_hash text not null,
  phone jsonb,                         -- publicKey, deviceId, ownerId, hasKey, tokenHash
  phone_key bytea,
  decision jsonb,
  chosen boolean not null default false, -- the decision was choose-source
  hello text,
  confirm_desktop boolean not null default false,
  confirm_phone boolean not null default false,
  envelope jsonb,
  vault jsonb,
  receipt_expires_at bigint
);

create table if not exists qn.pair_nonces (
  nonce text primary key,
  seen_at bigint not null              -- its arrival, or its request's time when that is later
);
create index if not exists pair_nonces_seen_idx on qn.pair_nonces (seen_at);

create table if not exists qn.grants (
  id text primary key,                 -- the pairing session's id
  owner text not null,
  token_hash text not null,
  request_key bytea not null,
  device text not null,
  expires_at bigint not null,
  revoked_at bigint
);
