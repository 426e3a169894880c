-- The capture feed function: head, vault, stage, publish, commit, event, pull, recent, part.
-- Every write locks the account's feed row first, so de-duplication and cursor order never race
-- and a cursor's order is its commit order.

-- Events committed this long ago (service time) still count for de-duplication and "recent".
create or replace function qn.recent_window_ms() returns bigint language sql immutable as $$
  select 300000::bigint
$$;

-- Inline content per reply: replies must stay well under the devices' 1 MiB read limit.
create or replace function qn.inline_budget() returns bigint language sql immutable as $$
  select 655360::bigint
$$;

create or replace function qn.lock_feed(p_owner text) returns qn.feeds language plpgsql as $$
declare
  v qn.feeds;
begin
  insert into qn.feeds (owner) values (p_owner) on conflict (owner) do nothing;
  select * into v from qn.feeds where owner = p_owner for update;
  return v;
end $$;

-- Stable, not immutable: jsonb_build_object is stable, and only then can callers inline it.
create or replace function qn.event_json(e qn.events, p_inline text) returns jsonb
language sql stable as $$
  select jsonb_build_object(
    'id', e.id, 'cursor', e.cursor::text, 'device', e.device, 'committedAt', e.committed_at,
    'wireBytes', e.wire_bytes, 'parts', e.parts, 'historyOnly', e.history_only)
    || case when p_inline is null then '{}'::jsonb else jsonb_build_object('inline', p_inline) end
$$;

-- Event objects for a list of events, in its order, with "inline" on one-part events while
-- the reply's running total of their sealed bytes stays within the budget. PL/pgSQL, so that
-- its statements are planned once per connection: a SQL function's body is planned per call.
create or replace function qn.events_json(p_owner text, p_events qn.events[]) returns jsonb
language plpgsql stable as $$
declare
  v_list jsonb[] := '{}';
  v_budget bigint := qn.inline_budget();
  v_total bigint := 0;
  v_inline text;
  e qn.events;
begin
  foreach e in array p_events loop
    v_inline := null;
    if e.parts = 1 and not e.deleted then
      -- The total counts every one-part event, so once one does not fit no later one does.
      v_total := v_total + e.wire_bytes;
      if v_total <= v_budget then
        select data into v_inline from qn.parts where owner = p_owner and id = e.id and part = 0;
      end if;
    end if;
    v_list := v_list || qn.event_json(e, v_inline);
  end loop;
  return to_jsonb(v_list);
end $$;

-- Null when the upload is new; otherwise the answer that ends it.
create or replace function qn.dedup(p_owner text, p_digest text, p_history_only boolean)
returns jsonb language plpgsql stable as $$
declare
  v_event text;
  v_newest_digest text;
begin
  if exists (select 1 from qn.deleted_contents where owner = p_owner and digest = p_digest) then
    return '{"deleted": true}'::jsonb;
  end if;
  if p_history_only then
    -- A history-only upload duplicates any live copy.
    select id into v_event from qn.events
     where owner = p_owner and digest = p_digest and not deleted
     order by cursor desc limit 1;
  else
    -- A normal one only repeats the account's newest normal event, when that is recent: content
    -- copied again after another is a new event, so every device's newest record follows it.
    select id, digest into v_event, v_newest_digest from qn.events
     where owner = p_owner and not deleted and not history_only
       and committed_at >= qn.now_ms() - qn.recent_window_ms()
     order by cursor desc limit 1;
    if v_newest_digest is distinct from p_digest then
      v_event := null;
    end if;
  end if;
  if v_event is not null then
    return jsonb_build_object('duplicate', true, 'deleted', false, 'event', v_event);
  end if;
  return null;
end $$;

-- The bytes an origin holds against the account's quota: what the device sent.
create or replace function qn.origin_bytes(o qn.origins) returns bigint language sql immutable as $$
  select (octet_length(o.digest) + octet_length(o.envelope::text) + octet_length(o.device))::bigint
$$;

-- Keeps the earliest capture of a content: smaller originAt, then smaller originDevice by
-- bytes; ties keep the stored one. A change takes a new origin cursor.
create or replace function qn.apply_origin(p_owner text, p_digest text, p_data jsonb)
returns void language plpgsql as $$
declare
  v_envelope jsonb;
  v_at bigint;
  v_device text;
  v_old qn.origins;
  v_old_bytes bigint := 0;
  v_bytes bigint;
  v_cursor bigint;
begin
  if not (p_data ? 'origin' or p_data ? 'originAt' or p_data ? 'originDevice') then
    return;
  end if;
  v_envelope := qn.arg_envelope(p_data, 'origin', 16384);
  v_at := qn.arg_int(p_data, 'originAt', -9223372036854775808, 9223372036854775807);
  v_device := qn.arg_text(p_data, 'originDevice', 256);
  select * into v_old from qn.origins where owner = p_owner and digest = p_digest;
  if found and not (v_at < v_old.captured_at
                    or (v_at = v_old.captured_at and v_device collate "C" < v_old.device collate "C")) then
    return;
  end if;
  if found then
    v_old_bytes := qn.origin_bytes(v_old);
  end if;
  update qn.feeds set origin_cursor = origin_cursor + 1 where owner = p_owner
  returning origin_cursor into v_cursor;
  insert into qn.origins as o (owner, digest, envelope, captured_at, device, cursor)
  values (p_owner, p_digest, v_envelope, v_at, v_device, v_cursor)
  on conflict (owner, digest) do update
    set envelope = excluded.envelope, captured_at = excluded.captured_at,
        device = excluded.device, cursor = excluded.cursor
  returning qn.origin_bytes(o) into v_bytes;
  perform qn.charge(qn.lock_feed(p_owner), v_bytes - v_old_bytes);
end $$;

-- Changes the account's stored bytes by p_delta, refusing growth beyond its quota.
create or replace function qn.charge(p_feed qn.feeds, p_delta bigint) returns void
language plpgsql as $$
declare
  v_quota bigint := coalesce(p_feed.quota_bytes,
    (select value::bigint from qn.settings where name = 'default_quota_bytes'));
begin
  if p_delta > 0 and p_feed.stored_bytes + p_delta > v_quota then
    perform qn.fail(403, 'QUOTA_REACHED', 'Cloud quota reached');
  end if;
  update qn.feeds set stored_bytes = stored_bytes + p_delta where owner = p_feed.owner;
end $$;

-- Drops every part of an upload and gives its bytes back.
create or replace function qn.drop_parts(p_owner text, p_id text) returns bigint
language plpgsql as $$
declare
  v_bytes bigint;
begin
  with gone as (delete from qn.parts where owner = p_owner and id = p_id returning bytes)
  select coalesce(sum(bytes), 0) into v_bytes from gone;
  update qn.feeds set stored_bytes = stored_bytes - v_bytes where owner = p_owner;
  return v_bytes;
end $$;

-- Uploads left unfinished for a day are forgotten with their parts.
create or replace function qn.purge_stale_uploads(p_owner text) returns void
language plpgsql as $$
declare
  v_id text;
begin
  for v_id in
    delete from qn.uploads where owner = p_owner and updated_at < qn.now_ms() - 86400000
    returning id
  loop
    perform qn.drop_parts(p_owner, v_id);
  end loop;
end $$;

create or replace function qn.new_event(p_owner text, p_upload qn.uploads) returns jsonb
language plpgsql as $$
declare
  v_cursor bigint;
  v_bytes bigint;
  v_answer jsonb;
begin
  select coalesce(sum(bytes), 0) into v_bytes from qn.parts where owner = p_owner and id = p_upload.id;
  update qn.feeds set capture_cursor = capture_cursor + 1 where owner = p_owner
  returning capture_cursor into v_cursor;
  insert into qn.events (owner, id, cursor, device, digest, history_only, parts, wire_bytes, committed_at)
  values (p_owner, p_upload.id, v_cursor, p_upload.device, p_upload.digest, p_upload.history_only,
          p_upload.parts, v_bytes, qn.now_ms());
  v_answer := jsonb_build_object('duplicate', false, 'deleted', false, 'cursor', v_cursor::text);
  insert into qn.answers (owner, id, answer) values (p_owner, p_upload.id, v_answer);
  return v_answer;
end $$;

-- stage and publish: one part of an upload, with its origin. p_part, when not null, is the
-- part's text that the gateway passed beside p_data (whose "data" it then left empty), so that
-- half a megabyte is not parsed as JSON and copied out again.
drop function if exists qn.sync_put_part(text, jsonb, boolean);
create or replace function qn.sync_put_part(p_owner text, p_data jsonb, p_publish boolean, p_part text)
returns jsonb language plpgsql as $$
declare
  v_id text := qn.arg_id(p_data, 'id');
  v_device text := qn.arg_text(p_data, 'device', 256);
  v_parts integer := qn.arg_int(p_data, 'parts', 1, 128);
  v_part integer := qn.arg_int(p_data, 'part', 0, 127);
  v_data text;
  v_digest text;
  v_history_only boolean := qn.arg_bool(p_data, 'historyOnly');
  v_feed qn.feeds;
  v_answer jsonb;
  v_upload qn.uploads;
  v_old_bytes integer;
begin
  if p_part is not null then
    v_data := p_part;
  else
    if jsonb_typeof(p_data -> 'data') is distinct from 'string' then
      perform qn.bad('data must be a text');
    end if;
    v_data := p_data ->> 'data';
  end if;
  if length(v_data) > 524288 then
    perform qn.bad('data is longer than 524288 characters');
  end if;
  if jsonb_typeof(p_data -> 'digest') is distinct from 'string'
     or (p_data ->> 'digest') !~ '^[0-9a-f]{64}$' then
    perform qn.bad('digest must be 64 lower-case hex characters');
  end if;
  v_digest := p_data ->> 'digest';
  if v_part >= v_parts then
    perform qn.bad('part must be below parts');
  end if;
  if p_publish and v_parts <> 1 then
    perform qn.bad('publish takes a single part');
  end if;

  v_feed := qn.lock_feed(p_owner);

  select answer into v_answer from qn.answers where owner = p_owner and id = v_id;
  if found then
    if p_publish or not (v_answer ? 'cursor') then
      return v_answer;
    end if;
    return jsonb_build_object('duplicate', true, 'deleted', false, 'event', v_id);
  end if;

  -- An earlier capture of the content counts even when this upload turns out a duplicate.
  if not exists (select 1 from qn.deleted_contents where owner = p_owner and digest = v_digest) then
    perform qn.apply_origin(p_owner, v_digest, p_data);
  end if;
  v_answer := qn.dedup(p_owner, v_digest, v_history_only);
  if v_answer is not null then
    perform qn.drop_parts(p_owner, v_id);
    delete from qn.uploads where owner = p_owner and id = v_id;
    insert into qn.answers (owner, id, answer) values (p_owner, v_id, v_answer);
    return v_answer;
  end if;

  perform qn.purge_stale_uploads(p_owner);
  select * into v_upload from qn.uploads where owner = p_owner and id = v_id for update;
  if found and (v_upload.parts <> v_parts or v_upload.digest <> v_digest
                or v_upload.history_only <> v_history_only) then
    -- Another set under the same id: start it over.
    perform qn.drop_parts(p_owner, v_id);
    delete from qn.uploads where owner = p_owner and id = v_id;
  end if;
  select * into v_feed from qn.feeds where owner = p_owner;

  select bytes into v_old_bytes from qn.parts where owner = p_owner and id = v_id and part = v_part;
  perform qn.charge(v_feed, octet_length(v_data) - coalesce(v_old_bytes, 0));
  insert into qn.parts (owner, id, part, bytes, data)
  values (p_owner, v_id, v_part, octet_length(v_data), v_data)
  on conflict (owner, id, part) do update set bytes = excluded.bytes, data = excluded.data;

  insert into qn.uploads (owner, id, device, digest, history_only, parts, updated_at)
  values (p_owner, v_id, v_device, v_digest, v_history_only, v_parts, qn.now_ms())
  on conflict (owner, id) do update set device = excluded.device, updated_at = excluded.updated_at
  returning * into v_upload;

  if p_publish then
    delete from qn.uploads where owner = p_owner and id = v_id;
    return qn.new_event(p_owner, v_upload);
  end if;
  return '{"duplicate": false, "deleted": false}'::jsonb;
end $$;

create or replace function qn.sync_commit(p_owner text, p_data jsonb) returns jsonb
language plpgsql as $$
declare
  v_id text := qn.arg_id(p_data, 'id');
  v_history_only boolean := qn.arg_bool(p_data, 'historyOnly');
  v_digest text;
  v_answer jsonb;
  v_upload qn.uploads;
  v_have integer;
begin
  if jsonb_typeof(p_data -> 'digest') is distinct from 'string'
     or (p_data ->> 'digest') !~ '^[0-9a-f]{64}$' then
    perform qn.bad('digest must be 64 lower-case hex characters');
  end if;
  v_digest := p_data ->> 'digest';
  perform qn.lock_feed(p_owner);

  select answer into v_answer from qn.answers where owner = p_owner and id = v_id;
  if found then
    return v_answer;
  end if;

  select * into v_upload from qn.uploads where owner = p_owner and id = v_id for update;
  if not found or v_upload.digest <> v_digest or v_upload.history_only <> v_history_only then
    perform qn.fail(409, 'UPLOAD_INCOMPLETE', 'No staged upload matches this commit');
  end if;
  select count(*) into v_have from qn.parts where owner = p_owner and id = v_id;
  if v_have <> v_upload.parts then
    perform qn.fail(409, 'UPLOAD_INCOMPLETE', 'A part of the upload is missing');
  end if;

  delete from qn.uploads where owner = p_owner and id = v_id;
  v_answer := qn.dedup(p_owner, v_digest, v_history_only);
  if v_answer is not null then
    perform qn.drop_parts(p_owner, v_id);
    insert into qn.answers (owner, id, answer) values (p_owner, v_id, v_answer);
    return v_answer;
  end if;
  return qn.new_event(p_owner, v_upload);
end $$;

create or replace function qn.sync_vault(p_owner text, p_data jsonb) returns jsonb
language plpgsql as $$
declare
  v_check jsonb;
  v_feed qn.feeds;
begin
  if not (p_data ? 'check') then
    select vault into v_check from qn.feeds where owner = p_owner;
    return jsonb_build_object('check', coalesce(v_check, 'null'::jsonb));
  end if;
  v_check := qn.arg_envelope(p_data, 'check', 4096);
  v_feed := qn.lock_feed(p_owner);
  if v_feed.vault is null then
    update qn.feeds set vault = v_check where owner = p_owner;
    return jsonb_build_object('check', v_check);
  end if;
  return jsonb_build_object('check', v_feed.vault);
end $$;

create or replace function qn.sync_head(p_owner text) returns jsonb
language plpgsql stable as $$
declare
  v_cursor bigint;
  v_live bigint;
begin
  select capture_cursor into v_cursor from qn.feeds where owner = p_owner;
  select cursor into v_live from qn.events
   where owner = p_owner and not deleted and not history_only
   order by cursor desc limit 1;
  return jsonb_build_object('cursor', coalesce(v_cursor, 0)::text,
                            'liveCursor', coalesce(v_live, 0)::text);
end $$;

create or replace function qn.sync_pull(p_owner text, p_data jsonb) returns jsonb
language plpgsql stable as $$
declare
  v_after bigint := qn.arg_cursor(p_data, 'after');
  v_origin_after bigint := qn.arg_cursor(p_data, 'originAfter');
  v_rows qn.events[];
  v_live qn.events[];
  v_through bigint;
  v_origins jsonb := '[]'::jsonb;
  v_origin_through bigint := v_origin_after;
  v_size bigint := 0;
  v_entry jsonb;
  o qn.origins;
begin
  select coalesce(array_agg(s.ev order by (s.ev).cursor), '{}') into v_rows from (
    select ev from qn.events ev where owner = p_owner and cursor > v_after order by cursor limit 20
  ) s;
  select coalesce(array_agg(x order by (x).cursor), '{}') into v_live
    from unnest(v_rows) x where not (x).deleted;
  v_through := coalesce((v_rows[cardinality(v_rows)]).cursor, v_after);

  for o in
    select * from qn.origins where owner = p_owner and cursor > v_origin_after order by cursor
  loop
    v_entry := jsonb_build_object('digest', o.digest, 'envelope', o.envelope,
                                  'capturedAt', o.captured_at, 'device', o.device);
    v_size := v_size + octet_length(v_entry::text) + 1;
    exit when v_size > 262144;
    v_origins := v_origins || jsonb_build_array(v_entry);
    v_origin_through := o.cursor;
  end loop;

  return jsonb_build_object(
    'events', qn.events_json(p_owner, v_live),
    'scanned', cardinality(v_rows),
    'through', v_through::text,
    'origins', v_origins,
    'originThrough', v_origin_through::text);
end $$;

create or replace function qn.sync_recent(p_owner text, p_data jsonb) returns jsonb
language plpgsql stable as $$
declare
  v_after bigint := qn.arg_cursor(p_data, 'after');
  v_before bigint;
  v_head bigint;
  v_rows qn.events[];
  v_reply jsonb;
  v_latest bigint;
  v_now bigint;
begin
  if p_data ? 'before' then
    v_before := qn.arg_cursor(p_data, 'before');
  end if;
  -- The head first, and no event above it: an event committed meanwhile comes next time.
  select coalesce(max(capture_cursor), 0) into v_head from qn.feeds where owner = p_owner;
  select coalesce(array_agg(s.ev order by (s.ev).cursor desc), '{}') into v_rows from (
    select ev from qn.events ev
     where owner = p_owner and cursor > v_after and cursor <= v_head
       and (v_before is null or cursor < v_before)
       and not deleted and committed_at >= qn.now_ms() - qn.recent_window_ms()
     order by cursor desc limit 20
  ) s;
  -- The call's time is read before it waits for a connection, so a commit that read the clock
  -- later can already be visible here. A reply never names a commit later than its own time
  -- (a device refuses such an event as not yet committed while the head moves past it): up to
  -- 5 s of that skew is taken as the reply's time; a clock set back by a test is left alone.
  v_latest := (select max((x).committed_at) from unnest(v_rows) x);
  v_now := qn.now_ms();
  if v_latest > v_now and v_latest <= v_now + 5000 then
    v_now := v_latest;
  end if;
  v_reply := jsonb_build_object('serverNow', v_now,
                                'events', qn.events_json(p_owner, v_rows), 'head', v_head::text);
  if cardinality(v_rows) = 20 then
    v_reply := v_reply || jsonb_build_object('before', (v_rows[20]).cursor::text);
  end if;
  return v_reply;
end $$;

create or replace function qn.find_event(p_owner text, p_id text) returns qn.events
language plpgsql stable as $$
declare
  e qn.events;
begin
  select * into e from qn.events where owner = p_owner and id = p_id;
  if not found then
    perform qn.fail(404, 'NOT_FOUND', 'No such event');
  end if;
  return e;
end $$;

create or replace function qn.sync_event(p_owner text, p_data jsonb) returns jsonb
language plpgsql stable as $$
declare
  e qn.events := qn.find_event(p_owner, qn.arg_id(p_data, 'id'));
begin
  return qn.events_json(p_owner, array[e]) -> 0;
end $$;

create or replace function qn.sync_part(p_owner text, p_data jsonb) returns jsonb
language plpgsql stable as $$
declare
  v_id text := qn.arg_id(p_data, 'id');
  v_part integer := qn.arg_int(p_data, 'part', 0, 127);
  e qn.events := qn.find_event(p_owner, v_id);
  v_data text;
begin
  if v_part >= e.parts then
    perform qn.bad('part must be below the event''s parts');
  end if;
  if e.deleted then
    return '{"deleted": true}'::jsonb;
  end if;
  select data into v_data from qn.parts where owner = p_owner and id = e.id and part = v_part;
  if v_data is null then
    return '{"deleted": true}'::jsonb;
  end if;
  return jsonb_build_object('data', v_data);
end $$;

-- p_part: the text of a staged or published part, passed beside p_data (see qn.sync_put_part).
create or replace function api.clipboard_sync_v3(p_action text, p_data jsonb, p_part text) returns jsonb
language plpgsql as $$
declare
  v_owner text := qn.owner();
begin
  if jsonb_typeof(p_data) is distinct from 'object' then
    perform qn.bad('p_data must be an object');
  end if;
  case p_action
    when 'head' then return qn.sync_head(v_owner);
    when 'vault' then return qn.sync_vault(v_owner, p_data);
    when 'stage' then return qn.sync_put_part(v_owner, p_data, false, p_part);
    when 'publish' then return qn.sync_put_part(v_owner, p_data, true, p_part);
    when 'commit' then return qn.sync_commit(v_owner, p_data);
    when 'event' then return qn.sync_event(v_owner, p_data);
    when 'pull' then return qn.sync_pull(v_owner, p_data);
    when 'recent' then return qn.sync_recent(v_owner, p_data);
    when 'part' then return qn.sync_part(v_owner, p_data);
    else perform qn.bad('unknown action');
  end case;
  return null;
end $$;

create or replace function api.clipboard_sync_v3(p_action text, p_data jsonb) returns jsonb
language sql as $$
  select api.clipboard_sync_v3(p_action, p_data, null::text)
$$;
