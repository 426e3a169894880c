-- The metadata feed: favourites, groups, deletions and the group catalog as sealed records per
-- entity. Every stored row is kept (a re-sent operation gets its row back); the feed lists each
-- entity once, at the cursor of its newest row, so a reader never pages through stale versions.
create table if not exists qn.meta_feeds (
  owner text primary key,
  cursor bigint not null default 0,
  initialized boolean not null default false,
  initializer text
);

create table if not exists qn.meta_rows (
  owner text not null,
  operation text not null,
  entity text not null,
  revision bigint not null,
  envelope jsonb not null,
  favorite boolean not null,
  group_ids jsonb not null,
  deleted boolean not null,
  reason text not null,
  device text not null,
  primary key (owner, operation)
);

create table if not exists qn.meta_entities (
  owner text not null,
  entity text not null,
  cursor bigint not null,
  operation text not null,
  revision bigint not null,
  primary key (owner, entity),
  unique (owner, cursor)
);

-- The bytes a metadata row holds against the account's quota: what the device sent.
create or replace function qn.meta_row_bytes(r qn.meta_rows) returns bigint language sql immutable as $$
  select (octet_length(r.operation) + octet_length(r.entity) + octet_length(r.envelope::text)
          + octet_length(r.group_ids::text) + octet_length(r.reason) + octet_length(r.device))::bigint
$$;

-- A feed page ends before the row that would take it past this size.
create or replace function qn.meta_page_bytes() returns bigint language sql immutable as $$
  select 1800000::bigint
$$;

-- Stable like qn.event_json, so that it can be inlined.
create or replace function qn.meta_row_json(r qn.meta_rows, p_cursor bigint) returns jsonb
language sql stable as $$
  select jsonb_build_object(
    'entity', r.entity, 'operation', r.operation, 'envelope', r.envelope,
    'revision', r.revision::text, 'cursor', p_cursor::text, 'favorite', r.favorite,
    'groupIds', r.group_ids, 'deleted', r.deleted)
$$;

-- The newest undeleted capture event holding an item's content; null when there is none.
-- PL/pgSQL so that the queries are planned once per connection (see qn.bound_device).
create or replace function qn.meta_event(p_owner text, p_entity text) returns jsonb
language plpgsql stable as $$
begin
  return (select qn.event_json(e, null) from qn.events e
           where e.owner = p_owner and e.digest = p_entity and not e.deleted
           order by e.cursor desc limit 1);
end $$;

create or replace function qn.meta_initialized(p_feed qn.meta_feeds) returns boolean
language plpgsql stable as $$
begin
  return coalesce(p_feed.initialized, false)
      or exists (select 1 from qn.settings where name = 'metadata_initialized_from_start' and value = 'true');
end $$;

-- The device that uploads the account's first metadata: the caller's bound device, while no
-- other device holds the task or the one that holds it has fallen silent. Never a grant's.
create or replace function qn.meta_initializer(p_owner text) returns text
language plpgsql as $$
declare
  v_feed qn.meta_feeds;
  v_mine text;
begin
  select * into v_feed from qn.meta_feeds where owner = p_owner;
  if not found then
    insert into qn.meta_feeds (owner) values (p_owner) on conflict (owner) do nothing;
    select * into v_feed from qn.meta_feeds where owner = p_owner;
  end if;
  if qn.meta_initialized(v_feed) or qn.claims() ? 'grant' then
    return v_feed.initializer;
  end if;
  v_mine := qn.bound_device(p_owner);
  if v_mine is null or v_feed.initializer is not distinct from v_mine
     or exists (select 1 from qn.devices d
                 where d.owner = p_owner and d.id = v_feed.initializer
                   and d.last_seen >= qn.now_ms() - qn.device_window_ms()) then
    return v_feed.initializer;
  end if;
  update qn.meta_feeds f set initializer = v_mine
   where f.owner = p_owner
     and (f.initializer is null or not exists (
           select 1 from qn.devices d
            where d.owner = p_owner and d.id = f.initializer
              and d.last_seen >= qn.now_ms() - qn.device_window_ms()));
  select initializer into v_feed.initializer from qn.meta_feeds where owner = p_owner;
  return v_feed.initializer;
end $$;

create or replace function qn.meta_pull(p_owner text, p_data jsonb) returns jsonb
language plpgsql as $$
declare
  v_after bigint := qn.arg_cursor(p_data, 'after');
  v_initializer text := qn.meta_initializer(p_owner);
  v_changes jsonb := '[]'::jsonb;
  v_count integer := 0;
  v_size bigint := 0;
  v_row jsonb;
  v_event jsonb;
  x record;
begin
  for x in
    select r, m.cursor from qn.meta_entities m
      join qn.meta_rows r on r.owner = m.owner and r.operation = m.operation
     where m.owner = p_owner and m.cursor > v_after
     order by m.cursor limit 100
  loop
    v_row := qn.meta_row_json(x.r, x.cursor);
    if (x.r).entity <> 'groups' then
      v_event := qn.meta_event(p_owner, (x.r).entity);
      if v_event is not null then
        v_row := v_row || jsonb_build_object('event', v_event);
      end if;
    end if;
    v_size := v_size + octet_length(v_row::text) + 1;
    exit when v_count > 0 and v_size > qn.meta_page_bytes() - 100;
    v_changes := v_changes || jsonb_build_array(v_row);
    v_count := v_count + 1;
  end loop;
  return jsonb_build_object(
    'changes', v_changes,
    'initialized', qn.meta_initialized((select f from qn.meta_feeds f where f.owner = p_owner)),
    'initializer', v_initializer);
end $$;

-- Deleting an item deletes its captures for good (an undeleted record revives none of them);
-- while the item's newest row is a deletion, uploads of the content are answered deleted.
create or replace function qn.meta_apply_deletion(p_owner text, p_entity text, p_deleted boolean)
returns void language plpgsql as $$
declare
  v_id text;
begin
  if p_entity = 'groups' then
    return;
  end if;
  if not p_deleted then
    delete from qn.deleted_contents where owner = p_owner and digest = p_entity;
    return;
  end if;
  insert into qn.deleted_contents (owner, digest) values (p_owner, p_entity) on conflict do nothing;
  for v_id in
    update qn.events set deleted = true
     where owner = p_owner and digest = p_entity and not deleted
    returning id
  loop
    perform qn.drop_parts(p_owner, v_id);
  end loop;
end $$;

create or replace function qn.meta_put(p_owner text, p_data jsonb) returns jsonb
language plpgsql as $$
declare
  v_entity text;
  v_operation text := qn.arg_id(p_data, 'operation');
  v_base bigint := qn.arg_cursor(p_data, 'base');
  v_envelope jsonb := qn.arg_envelope(p_data, 'envelope', 65536);
  v_favorite boolean := qn.arg_bool(p_data, 'favorite');
  v_deleted boolean := qn.arg_bool(p_data, 'deleted');
  v_device text := qn.arg_text(p_data, 'device', 256);
  v_groups jsonb := p_data -> 'groupIds';
  v_reason text;
  v_row qn.meta_rows;
  v_current qn.meta_entities;
  v_revision bigint;
  v_cursor bigint;
begin
  if jsonb_typeof(p_data -> 'entity') is distinct from 'string'
     or (p_data ->> 'entity' <> 'groups' and (p_data ->> 'entity') !~ '^[0-9a-f]{64}$') then
    perform qn.bad('entity must be "groups" or 64 lower-case hex characters');
  end if;
  v_entity := p_data ->> 'entity';
  if jsonb_typeof(v_groups) is distinct from 'array' or jsonb_array_length(v_groups) > 256
     or exists (select 1 from jsonb_array_elements(v_groups) g
                 where jsonb_typeof(g) <> 'string' or length(g #>> '{}') not between 1 and 256) then
    perform qn.bad('groupIds must be at most 256 texts');
  end if;
  if jsonb_typeof(p_data -> 'reason') is distinct from 'string'
     or (p_data ->> 'reason') not in ('', 'explicit', 'expired') then
    perform qn.bad('reason must be "", "explicit" or "expired"');
  end if;
  v_reason := p_data ->> 'reason';

  -- The capture feed's lock first: a deletion changes what uploads are answered.
  perform qn.lock_feed(p_owner);
  insert into qn.meta_feeds (owner) values (p_owner) on conflict (owner) do nothing;
  perform 1 from qn.meta_feeds where owner = p_owner for update;

  select * into v_row from qn.meta_rows where owner = p_owner and operation = v_operation;
  if found then
    return jsonb_build_object('row', qn.meta_row_json(v_row,
      (select cursor from qn.meta_entities where owner = p_owner and operation = v_operation)) - 'cursor');
  end if;

  select * into v_current from qn.meta_entities where owner = p_owner and entity = v_entity;
  if not found or v_base = v_current.revision then
    -- The next revision must still fit the cursor range.
    if v_base = 9223372036854775807 then
      perform qn.bad('base is out of range');
    end if;
    v_revision := v_base + 1;
  else
    -- A stale base: the device gets the entity's current row and merges it first.
    select * into v_row from qn.meta_rows where owner = p_owner and operation = v_current.operation;
    return jsonb_build_object('row', qn.meta_row_json(v_row, v_current.cursor) - 'cursor');
  end if;

  update qn.meta_feeds set cursor = cursor + 1 where owner = p_owner returning cursor into v_cursor;
  insert into qn.meta_rows (owner, operation, entity, revision, envelope, favorite, group_ids, deleted, reason, device)
  values (p_owner, v_operation, v_entity, v_revision, v_envelope, v_favorite, v_groups, v_deleted, v_reason, v_device)
  returning * into v_row;
  insert into qn.meta_entities (owner, entity, cursor, operation, revision)
  values (p_owner, v_entity, v_cursor, v_operation, v_revision)
  on conflict (owner, entity) do update
    set cursor = excluded.cursor, operation = excluded.operation, revision = excluded.revision;
  perform qn.meta_apply_deletion(p_owner, v_entity, v_deleted);
  -- After the deletion, so that one at the quota may go when what it frees makes room for it.
  perform qn.charge(qn.lock_feed(p_owner), qn.meta_row_bytes(v_row));
  return jsonb_build_object('row', qn.meta_row_json(v_row, v_cursor) - 'cursor');
end $$;

create or replace function qn.meta_finish(p_owner text, p_data jsonb) returns jsonb
language plpgsql as $$
declare
  v_device text := qn.arg_text(p_data, 'device', 256);
begin
  update qn.meta_feeds set initialized = true
   where owner = p_owner and initializer = v_device and qn.bound_device(p_owner) = v_device
     and not (qn.claims() ? 'grant');
  return '{}'::jsonb;
end $$;

create or replace function api.clipboard_metadata_v1(p_action text, p_data jsonb) returns jsonb
language plpgsql as $$
declare
  v_owner text := qn.owner();
begin
  if jsonb_typeof(p_data) is distinct from 'object' then
    perform qn.bad('p_data must be an object');
  end if;
  case p_action
    when 'pull' then return qn.meta_pull(v_owner, p_data);
    when 'put' then return qn.meta_put(v_owner, p_data);
    when 'finish' then return qn.meta_finish(v_owner, p_data);
    else perform qn.bad('unknown action');
  end case;
  return null;
end $$;
