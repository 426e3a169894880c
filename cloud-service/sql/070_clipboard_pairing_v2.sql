-- The pairing service: signed requests of a desktop and a phone that pair them, and the
-- temporary grants a finished pairing leaves, under which a device syncs as another account.
-- Every request carries raw JSON text, a time, a nonce and an HMAC keyed by its side's request
-- key; refusals are {"error": CODE} (SQLSTATE "QP" + status, read by the gateway).

create or replace function qn.pfail(p_status integer, p_code text) returns void
language plpgsql as $$
begin
  raise exception using errcode = 'QP' || p_status::text, message = p_code;
end $$;

create or replace function qn.pbad() returns void language plpgsql as $$
begin
  perform qn.pfail(400, 'BAD_REQUEST');
end $$;

create or replace function qn.setting(p_name text) returns text language sql stable as $$
  select value from qn.settings where name = p_name
$$;

-- URL-safe base64 without padding (the standard alphabet and padding are read too).
create or replace function qn.b64_decode(p_text text) returns bytea
language sql immutable as $$
  select decode(t || repeat('=', (4 - length(t) % 4) % 4), 'base64')
    from (select translate(rtrim(p_text, '='), '-_', '+/') as t) x
$$;

create or replace function qn.b64url(p_bytes bytea) returns text language sql immutable as $$
  select rtrim(translate(replace(encode(p_bytes, 'base64'), E'\n', ''), '+/', '-_'), '=')
$$;

create or replace function qn.is_b64url43(p_value jsonb) returns boolean language sql immutable as $$
  select jsonb_typeof(p_value) = 'string' and (p_value #>> '{}') ~ '^[A-Za-z0-9_-]{42}[AEIMQUYcgkosw048]$'
$$;

create or replace function qn.hex_sha256(p_text text) returns text language sql immutable as $$
  select encode(sha256(convert_to(p_text, 'UTF8')), 'hex')
$$;

-- The text a request's MAC covers, built by concatenation: the labels and the environment are
-- checked at start to need no escaping, the path is one of a fixed set, the nonce base64.
create or replace function qn.pair_canonical(p_label text, p_environment text, p_path text, p_time bigint,
                                             p_nonce text, p_raw text) returns text
language sql immutable as $$
  select '["' || p_label || '","' || p_environment || '","' || p_path || '",' || p_time::text
         || ',"' || p_nonce || '","' || qn.hex_sha256(p_raw) || '"]'
$$;

create or replace function qn.pair_mac(p_key bytea, p_canonical text) returns bytea
language sql immutable as $$
  select public.hmac(convert_to(p_canonical, 'UTF8'), p_key, 'sha256')
$$;

-- Compares two byte strings in time that depends on their length only.
create or replace function qn.same_bytes(p_a bytea, p_b bytea) returns boolean
language plpgsql immutable as $$
declare
  v_diff integer := 0;
begin
  if length(p_a) <> length(p_b) then
    return false;
  end if;
  for i in 0 .. length(p_a) - 1 loop
    v_diff := v_diff | (get_byte(p_a, i) # get_byte(p_b, i));
  end loop;
  return v_diff = 0;
end $$;

-- A P-256 public point as the devices send it: 65 bytes, uncompressed.
create or replace function qn.is_point(p_value jsonb) returns boolean language plpgsql immutable as $$
declare
  v bytea;
begin
  if jsonb_typeof(p_value) is distinct from 'string' or (p_value #>> '{}') !~ '^[A-Za-z0-9_+/-]{86,88}={0,2}$' then
    return false;
  end if;
  v := qn.b64_decode(p_value #>> '{}');
  return length(v) = 65 and get_byte(v, 0) = 4;
exception when others then
  return false;
end $$;

create or replace function qn.is_owner(p_value jsonb) returns boolean language sql immutable as $$
  select jsonb_typeof(p_value) = 'null'
      or (jsonb_typeof(p_value) = 'string' and length(p_value #>> '{}') between 1 and 256)
$$;

create or replace function qn.is_hex64(p_value jsonb) returns boolean language sql immutable as $$
  select jsonb_typeof(p_value) = 'string' and (p_value #>> '{}') ~ '^[0-9a-f]{64}$'
$$;

create or replace function qn.is_device_id(p_value jsonb) returns boolean language sql immutable as $$
  select jsonb_typeof(p_value) = 'string'
     and (p_value #>> '{}') ~ '^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$'
$$;

-- What the two sides can do: a side is ready with an account and its recovery key. The ready
-- side provides the account; with both ready for different accounts the user chooses.
create or replace function qn.pair_decide(p_desktop jsonb, p_phone jsonb) returns jsonb
language plpgsql immutable as $$
declare
  v_desktop_ready boolean := p_desktop ->> 'ownerId' is not null and (p_desktop -> 'hasKey') = 'true'::jsonb;
  v_phone_ready boolean := p_phone ->> 'ownerId' is not null and (p_phone -> 'hasKey') = 'true'::jsonb;
  v_none jsonb := jsonb_build_object('source', null, 'target', null, 'ownerId', null,
    'sourceDeviceId', null, 'targetDeviceId', null, 'targetOwnerId', null);
begin
  if v_desktop_ready and v_phone_ready then
    if p_desktop ->> 'ownerId' = p_phone ->> 'ownerId' then
      return v_none || jsonb_build_object('kind', 'noop', 'ownerId', p_desktop -> 'ownerId');
    end if;
    return v_none || jsonb_build_object('kind', 'choose-source');
  elsif v_desktop_ready then
    return qn.pair_decide_from('desktop', p_desktop, p_phone);
  elsif v_phone_ready then
    return qn.pair_decide_from('phone', p_phone, p_desktop);
  end if;
  return v_none || jsonb_build_object('kind', 'blocked');
end $$;

create or replace function qn.pair_decide_from(p_source text, p_from jsonb, p_to jsonb) returns jsonb
language sql immutable as $$
  select jsonb_build_object(
    'kind', case when p_to ->> 'ownerId' = p_from ->> 'ownerId' then 'permanent-key' else 'temporary' end,
    'source', p_source, 'target', case p_source when 'desktop' then 'phone' else 'desktop' end,
    'ownerId', p_from -> 'ownerId', 'sourceDeviceId', p_from -> 'deviceId',
    'targetDeviceId', p_to -> 'deviceId', 'targetOwnerId', p_to -> 'ownerId')
$$;

-- An object without its members that are null (members of members keep theirs).
create or replace function qn.without_nulls(p_value jsonb) returns jsonb language sql immutable as $$
  select coalesce(jsonb_object_agg(key, value), '{}'::jsonb) from jsonb_each(p_value)
   where jsonb_typeof(value) <> 'null'
$$;

create or replace function qn.pair_json(p qn.pairs) returns jsonb language sql stable as $$
  select qn.without_nulls(jsonb_build_object(
    'phone', case when p.phone is null then null else jsonb_build_object(
       'publicKey', p.phone -> 'publicKey', 'deviceId', p.phone -> 'deviceId',
       'ownerId', p.phone -> 'ownerId', 'tokenHash', p.phone -> 'tokenHash') end,
    'decision', p.decision, 'hello', p.hello, 'envelope', p.envelope, 'vault', p.vault,
    'receipt', case when p.receipt_expires_at is null then null
                    else jsonb_build_object('expiresAt', p.receipt_expires_at) end))
  || jsonb_build_object(
    'version', 2, 'environment', qn.setting('pair_environment'), 'id', p.id, 'state', p.state,
    'expiresAt', p.expires_at, 'revision', p.revision,
    'desktop', jsonb_build_object('deviceId', p.desktop -> 'deviceId', 'ownerId', p.desktop -> 'ownerId',
                                  'signingKey', p.desktop -> 'signingKey', 'tokenHash', p.desktop -> 'tokenHash'),
    'confirmations', jsonb_build_object('desktop', p.confirm_desktop, 'phone', p.confirm_phone))
$$;

-- A sealed value in the pairing channel: {"v": 1, "nonce", "ciphertext"}.
create or replace function qn.is_sealed(p_value jsonb) returns boolean language sql immutable as $$
  select jsonb_typeof(p_value) = 'object' and (select count(*) from jsonb_object_keys(p_value)) = 3
     and p_value -> 'v' = '1'::jsonb and jsonb_typeof(p_value -> 'nonce') = 'string'
     and jsonb_typeof(p_value -> 'ciphertext') = 'string' and octet_length(p_value::text) <= 4096
$$;

create or replace function qn.pair_create(p_raw jsonb, p_key bytea) returns jsonb
language plpgsql as $$
declare
  p qn.pairs;
begin
  if p_raw ->> 'environment' is distinct from qn.setting('pair_environment')
     or not qn.is_device_id(p_raw -> 'deviceId') or not qn.is_owner(p_raw -> 'ownerId')
     or jsonb_typeof(p_raw -> 'hasKey') is distinct from 'boolean'
     or not qn.is_point(p_raw -> 'publicKey') or not qn.is_point(p_raw -> 'signingKey')
     or not qn.is_hex64(p_raw -> 'tokenHash') or not qn.is_hex64(p_raw -> 'joinHash') then
    perform qn.pbad();
  end if;
  -- Sessions are kept a little longer than a day, for the state reads of an installed grant.
  delete from qn.pairs where created_at < qn.now_ms() - 90000000;
  insert into qn.pairs (id, state, created_at, expires_at, revision, desktop, desktop_key, join_hash)
  values (p_raw ->> 'id', 'pending', qn.now_ms(), qn.now_ms() + 300000, 1,
          jsonb_build_object('deviceId', p_raw -> 'deviceId', 'ownerId', p_raw -> 'ownerId',
            'hasKey', p_raw -> 'hasKey', 'publicKey', p_raw -> 'publicKey',
            'signingKey', p_raw -> 'signingKey', 'tokenHash', p_raw -> 'tokenHash'),
          p_key, p_raw ->> 'joinHash')
  returning * into p;
  return qn.pair_json(p);
end $$;

-- The paths after create: p is the session, locked; side and signature are checked.
create or replace function qn.pair_step(p qn.pairs, p_path text, p_side text, p_raw jsonb, p_key bytea)
returns jsonb language plpgsql as $$
declare
  v_kind text := p.decision ->> 'kind';
  v_target jsonb;
  v_target_key bytea;
begin
  if p_path = '/pair/state' then
    if p.state = 'pending' and qn.now_ms() >= p.expires_at then
      perform qn.pfail(410, 'PAIR_EXPIRED');
    end if;
    return qn.pair_json(p);
  end if;
  if p.state = 'consumed' then
    perform qn.pfail(409, 'PAIR_ALREADY_FINISHED');
  end if;
  if qn.now_ms() >= p.expires_at then
    perform qn.pfail(410, 'PAIR_EXPIRED');
  end if;

  case p_path
    when '/pair/cancel' then
      p.state := 'cancelled';
    when '/pair/join' then
      if p.phone is not null then
        perform qn.pfail(409, 'PAIR_STATE_CONFLICT');
      end if;
      if not qn.is_device_id(p_raw -> 'deviceId') or not qn.is_owner(p_raw -> 'ownerId')
         or jsonb_typeof(p_raw -> 'hasKey') is distinct from 'boolean'
         or not qn.is_point(p_raw -> 'publicKey') or not qn.is_hex64(p_raw -> 'tokenHash')
         or not qn.is_b64url43(p_raw -> 'join') then
        perform qn.pbad();
      end if;
      if encode(sha256(qn.b64_decode(p_raw ->> 'join')), 'hex') <> p.join_hash then
        perform qn.pfail(403, 'BAD_JOIN');
      end if;
      p.phone := jsonb_build_object('deviceId', p_raw -> 'deviceId', 'ownerId', p_raw -> 'ownerId',
        'hasKey', p_raw -> 'hasKey', 'publicKey', p_raw -> 'publicKey', 'tokenHash', p_raw -> 'tokenHash');
      p.phone_key := p_key;
      p.decision := qn.pair_decide(p.desktop, p.phone);
      p.chosen := p.decision ->> 'kind' = 'choose-source';
    when '/pair/select' then
      if not p.chosen or p.envelope is not null then
        perform qn.pfail(409, 'PAIR_STATE_CONFLICT');
      end if;
      if p_raw ->> 'source' = 'desktop' then
        p.decision := qn.pair_decide_from('desktop', p.desktop, p.phone) || '{"kind": "temporary"}';
      elsif p_raw ->> 'source' = 'phone' then
        p.decision := qn.pair_decide_from('phone', p.phone, p.desktop) || '{"kind": "temporary"}';
      else
        perform qn.pbad();
      end if;
      p.hello := null;
      p.confirm_desktop := false;
      p.confirm_phone := false;
    when '/pair/hello' then
      if p_side <> 'phone' then
        perform qn.pfail(403, 'WRONG_SIDE');
      end if;
      if v_kind is null or v_kind not in ('temporary', 'permanent-key') or p.envelope is not null then
        perform qn.pfail(409, 'PAIR_STATE_CONFLICT');
      end if;
      if not qn.is_b64url43(p_raw -> 'hello') then
        perform qn.pbad();
      end if;
      p.hello := p_raw ->> 'hello';
    when '/pair/confirm' then
      if v_kind is null or v_kind not in ('temporary', 'permanent-key')
         or (p_side = 'desktop' and p.hello is null) then
        perform qn.pfail(409, 'PAIR_STATE_CONFLICT');
      end if;
      if p_side = 'desktop' then
        p.confirm_desktop := true;
      else
        p.confirm_phone := true;
      end if;
    when '/pair/key' then
      if v_kind is null or v_kind not in ('temporary', 'permanent-key') then
        perform qn.pfail(409, 'PAIR_STATE_CONFLICT');
      end if;
      if p_side <> p.decision ->> 'source' then
        perform qn.pfail(403, 'WRONG_SIDE');
      end if;
      if not (p.confirm_desktop and p.confirm_phone) then
        perform qn.pfail(409, 'PAIR_STATE_CONFLICT');
      end if;
      if not qn.is_sealed(p_raw -> 'envelope') then
        perform qn.pbad();
      end if;
      if p.envelope is not null then
        if p.envelope = p_raw -> 'envelope' then
          return qn.pair_json(p);
        end if;
        perform qn.pfail(409, 'PAIR_STATE_CONFLICT');
      end if;
      p.envelope := p_raw -> 'envelope';
      p.vault := (select vault from qn.feeds where owner = p.decision ->> 'ownerId');
    when '/pair/finish' then
      if v_kind is null or v_kind not in ('temporary', 'permanent-key') then
        perform qn.pfail(409, 'PAIR_STATE_CONFLICT');
      end if;
      if p_side <> p.decision ->> 'target' then
        perform qn.pfail(403, 'WRONG_SIDE');
      end if;
      if p.envelope is null then
        perform qn.pfail(409, 'PAIR_STATE_CONFLICT');
      end if;
      p.state := 'consumed';
      if v_kind = 'temporary' then
        -- A grant never outlasts the day that the page promises.
        v_target := case p_side when 'desktop' then p.desktop else p.phone end;
        v_target_key := case p_side when 'desktop' then p.desktop_key else p.phone_key end;
        -- Nor does it speak for a device id that a device of its owner, or another guest, uses.
        if exists (select 1 from qn.devices
                    where owner = p.decision ->> 'ownerId' and id = v_target ->> 'deviceId'
                      and not qn.grant_may_write(grant_id, p.id))
           or v_target ->> 'deviceId' = p.decision ->> 'sourceDeviceId' then
          perform qn.pfail(409, 'DEVICE_IN_USE');
        end if;
        p.receipt_expires_at := qn.now_ms() + 86400000;
        insert into qn.grants (id, owner, token_hash, request_key, device, expires_at)
        values (p.id, p.decision ->> 'ownerId', v_target ->> 'tokenHash', v_target_key,
                v_target ->> 'deviceId', p.receipt_expires_at);
      end if;
    else
      perform qn.pbad();
  end case;

  p.revision := p.revision + 1;
  update qn.pairs set state = p.state, revision = p.revision, phone = p.phone, phone_key = p.phone_key,
    decision = p.decision, chosen = p.chosen, hello = p.hello, confirm_desktop = p.confirm_desktop,
    confirm_phone = p.confirm_phone, envelope = p.envelope, vault = p.vault,
    receipt_expires_at = p.receipt_expires_at
   where id = p.id;
  return qn.pair_json(p);
end $$;

-- A request of a device that holds a grant: runs as the grant's owner, for its own device,
-- and only what a temporary connection needs.
create or replace function qn.grant_data(g qn.grants, p_raw jsonb) returns jsonb
language plpgsql as $$
declare
  v_channel text := p_raw ->> 'channel';
  v_action text := p_raw ->> 'action';
begin
  if qn.now_ms() >= g.expires_at or g.revoked_at is not null then
    perform qn.pfail(410, 'GRANT_EXPIRED_OR_REVOKED');
  end if;
  perform set_config('request.jwt.claims', jsonb_build_object(
    'sub', g.owner, 'role', 'authenticated', 'grant', g.id, 'grant_device', g.device)::text, true);
  if v_channel = 'sync' and v_action in ('head', 'pull', 'recent', 'part', 'event', 'stage', 'publish', 'commit') then
    return api.clipboard_sync_v3(v_action, p_raw -> 'data');
  elsif v_channel = 'metadata' and v_action = 'pull' then
    return api.clipboard_metadata_v1(v_action, p_raw -> 'data');
  elsif v_channel = 'devices' and v_action = 'heartbeat' then
    return api.clipboard_devices_v2(p_raw -> 'data');
  end if;
  perform qn.pfail(403, 'ACTION_NOT_ALLOWED');
  return null;
end $$;

-- A signed request: its shape, then its nonce, then all else (qn.pair_serve). A request of a
-- valid shape spends its nonce whatever the answer: a refusal after that comes back to api.call
-- as a value (the setting qn.refused), so that the transaction that spent the nonce commits.
-- Refusals of shape stay refusals: they depend on nothing that changes.
create or replace function api.clipboard_pairing_v2(p_args jsonb) returns jsonb
language plpgsql as $$
declare
  v_path text := p_args ->> 'p_path';
  v_raw_text text := p_args ->> 'p_raw';
  v_time numeric;
  v_raw jsonb;
  v_side text;
  v_state text;
  v_message text;
  v_detail text;
begin
  -- 1. Shapes.
  if jsonb_typeof(p_args -> 'p_path') is distinct from 'string'
     or v_path not in ('/pair/create', '/pair/select', '/pair/confirm', '/pair/state', '/pair/key',
                       '/pair/finish', '/pair/cancel', '/pair/join', '/pair/hello', '/grant/data')
     or jsonb_typeof(p_args -> 'p_raw') is distinct from 'string'
     or octet_length(v_raw_text) > (case when v_path = '/grant/data' then 1572864 else 32768 end)
     or jsonb_typeof(p_args -> 'p_time') is distinct from 'number'
     or not qn.is_b64url43(p_args -> 'p_nonce') or not qn.is_b64url43(p_args -> 'p_mac')
     or (v_path in ('/pair/create', '/pair/join')) <> qn.is_b64url43(p_args -> 'p_key')
     or (v_path not in ('/pair/create', '/pair/join') and jsonb_typeof(p_args -> 'p_key') <> 'null') then
    perform qn.pbad();
  end if;
  v_time := (p_args ->> 'p_time')::numeric;
  if v_time <> trunc(v_time) or abs(v_time) > 9007199254740991 then
    perform qn.pbad();
  end if;
  begin
    v_raw := v_raw_text::jsonb;
  exception when others then
    perform qn.pbad();
  end;
  if jsonb_typeof(v_raw) <> 'object' or jsonb_typeof(v_raw -> 'id') is distinct from 'string' then
    perform qn.pbad();
  end if;
  if v_path = '/grant/data' then
    if jsonb_typeof(v_raw -> 'token') is distinct from 'string'
       or jsonb_typeof(v_raw -> 'channel') is distinct from 'string'
       or jsonb_typeof(v_raw -> 'action') is distinct from 'string' then
      perform qn.pbad();
    end if;
  else
    -- The desktop creates the session; its body names no side.
    v_side := case when v_path = '/pair/create' then 'desktop' else v_raw ->> 'side' end;
    if v_side is null or v_side not in ('desktop', 'phone') or not qn.is_b64url43(v_raw -> 'id')
       or (v_path in ('/pair/join', '/pair/hello') and v_side <> 'phone') then
      perform qn.pbad();
    end if;
  end if;

  -- 2. Each nonce once: kept ten minutes past the later of its arrival and its time, so that a
  -- request dated ahead stays spent until its window has passed (no later than a pairing
  -- session lives); the window is shorter, so older ones can go.
  delete from qn.pair_nonces where seen_at < qn.now_ms() - 600000;
  insert into qn.pair_nonces (nonce, seen_at)
  values (p_args ->> 'p_nonce', least(greatest(qn.now_ms(), v_time::bigint), qn.now_ms() + 90000000))
  on conflict (nonce) do nothing;
  if not found then
    perform qn.pfail(409, 'REPLAYED_NONCE');
  end if;

  begin
    return qn.pair_serve(p_args, v_raw, v_side, v_time::bigint);
  exception when others then
    get stacked diagnostics v_state = returned_sqlstate, v_message = message_text, v_detail = pg_exception_detail;
    perform set_config('qn.refused', jsonb_build_object('code', v_state, 'message', v_message,
                                                        'detail', nullif(v_detail, ''))::text, true);
    return null;
  end;
end $$;

-- A well-formed signed request whose nonce is spent: p_raw is p_args' raw text read as JSON,
-- p_side the side it speaks for (null for a grant's), p_time its time.
create or replace function qn.pair_serve(p_args jsonb, p_raw jsonb, p_side text, p_time bigint) returns jsonb
language plpgsql as $$
declare
  v_path text := p_args ->> 'p_path';
  v_key bytea;
  v_mac bytea;
  v_claims jsonb := qn.claims();
  v_owner jsonb;
  p qn.pairs;
  g qn.grants;
begin
  -- 3. Time, on the service clock.
  if abs(qn.now_ms() - p_time) > 300000 then
    perform qn.pfail(401, 'REQUEST_STALE');
  end if;

  -- 4. The key: the request's own on create and join (the bearer authorises those), else the
  -- one each side registered, or the grant's.
  if v_path = '/grant/data' then
    select * into g from qn.grants where id = p_raw ->> 'id';
    if not found or g.token_hash <> qn.hex_sha256(p_raw ->> 'token') then
      perform qn.pfail(404, 'GRANT_UNAVAILABLE');
    end if;
    v_key := g.request_key;
  else
    if v_path <> '/pair/create' then
      select * into p from qn.pairs where id = p_raw ->> 'id' for update;
      if not found or p.state = 'cancelled' or qn.now_ms() >= p.created_at + 90000000 then
        perform qn.pfail(404, 'PAIR_UNAVAILABLE');
      end if;
    elsif exists (select 1 from qn.pairs where id = p_raw ->> 'id') then
      perform qn.pfail(409, 'PAIR_STATE_CONFLICT');
    end if;
    if v_path in ('/pair/create', '/pair/join') then
      v_key := qn.b64_decode(p_args ->> 'p_key');
    else
      v_key := case p_side when 'desktop' then p.desktop_key else p.phone_key end;
      if v_key is null then
        perform qn.pfail(409, 'PAIR_STATE_CONFLICT');
      end if;
    end if;
  end if;

  -- 5. The MAC over the text as received.
  v_mac := qn.pair_mac(v_key, qn.pair_canonical(qn.setting('pair_request_label'), qn.setting('pair_environment'),
                                                v_path, p_time, p_args ->> 'p_nonce', p_args ->> 'p_raw'));
  if not qn.same_bytes(v_mac, qn.b64_decode(p_args ->> 'p_mac')) then
    perform qn.pfail(401, 'BAD_SIGNATURE');
  end if;

  if v_path = '/grant/data' then
    return qn.grant_data(g, p_raw);
  end if;

  -- 6. The bearer: the account that a side named when it came is the one it keeps speaking as.
  if v_path in ('/pair/create', '/pair/join') then
    v_owner := p_raw -> 'ownerId';
    if not qn.is_owner(v_owner) then
      perform qn.pbad();
    end if;
    if not ((jsonb_typeof(v_owner) = 'string' and v_claims ->> 'role' = 'authenticated'
             and (v_owner #>> '{}') = v_claims ->> 'sub')
            or (jsonb_typeof(v_owner) = 'null' and v_claims ->> 'role' = 'anonymous')) then
      perform qn.pfail(401, 'INVALID_LOGIN');
    end if;
  else
    v_owner := case p_side when 'desktop' then p.desktop -> 'ownerId' else p.phone -> 'ownerId' end;
    if not ((jsonb_typeof(v_owner) = 'string' and v_claims ->> 'role' = 'authenticated'
             and (v_owner #>> '{}') = v_claims ->> 'sub')
            or (jsonb_typeof(v_owner) = 'null' and v_claims ->> 'role' = 'anonymous')) then
      perform qn.pfail(403, 'ACCOUNT_CHANGED');
    end if;
  end if;

  if v_path = '/pair/create' then
    return qn.pair_create(p_raw, v_key);
  end if;
  return qn.pair_step(p, v_path, p_side, p_raw, v_key);
end $$;
