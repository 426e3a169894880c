-- The capture feed: one row per account that every write locks first, the committed events,
-- the parts of staged and committed uploads, the uploads still being staged, the first answer
-- given to each upload id, and the capture origins with their own cursor.
create table if not exists qn.feeds (
  owner text primary key,
  capture_cursor bigint not null default 0,
  origin_cursor bigint not null default 0,
  stored_bytes bigint not null default 0,
  quota_bytes bigint,
  vault jsonb
);

create table if not exists qn.events (
  owner text not null,
  id text not null,
  cursor bigint not null,
  device text not null,
  digest text not null,
  history_only boolean not null,
  parts integer not null,
  wire_bytes bigint not null,
  committed_at bigint not null,
  deleted boolean not null default false,
  primary key (owner, id),
  unique (owner, cursor)
);
create index if not exists events_digest_idx on qn.events (owner, digest, cursor);

create table if not exists qn.uploads (
  owner text not null,
  id text not null,
  device text not null,
  digest text not null,
  history_only boolean not null,
  parts integer not null,
  updated_at bigint not null,
  primary key (owner, id)
);

-- Parts stay in place when an upload is committed: the upload id is the event id.
create table if not exists qn.parts (
  owner text not null,
  id text not null,
  part integer not null,
  bytes integer not null,
  data text not null,
  primary key (owner, id, part)
);
-- Sealed text does not compress; storing it as is saves the attempt on every write.
alter table qn.parts alter column data set storage external;

create table if not exists qn.answers (
  owner text not null,
  id text not null,
  answer jsonb not null,
  primary key (owner, id)
);

create table if not exists qn.origins (
  owner text not null,
  digest text not null,
  envelope jsonb not null,
  captured_at bigint not null,
  device text not null,
  cursor bigint not null,
  primary key (owner, digest),
  unique (owner, cursor)
);

-- Contents that the account deleted through its metadata feed, by digest. Uploads of such
-- content are answered {"deleted": true}.
create table if not exists qn.deleted_contents (
  owner text not null,
  digest text not null,
  primary key (owner, digest)
);

-- Stored bytes an account may hold when the control API set no quota of its own.
create table if not exists qn.settings (
  name text primary key,
  value text not null
);
insert into qn.settings (name, value) values ('default_quota_bytes', '4294967296')
on conflict (name) do nothing;
