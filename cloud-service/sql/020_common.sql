-- Shared pieces of the RPC functions: errors that carry an HTTP status, the caller's claims,
-- the service clock, and argument readers that refuse anything malformed with 400.
create schema if not exists qn;
create schema if not exists api;

-- SQLSTATE "QN" + status; the message is the reply's code, the detail its message.
create or replace function qn.fail(p_status integer, p_code text, p_message text default null)
returns void language plpgsql as $$
begin
  raise exception using errcode = 'QN' || p_status::text, message = p_code,
    detail = coalesce(p_message, p_code);
end $$;

create or replace function qn.bad(p_message text) returns void language plpgsql as $$
begin
  perform qn.fail(400, 'INVALID_REQUEST', p_message);
end $$;

-- The account that the gateway verified; set by api.call for this transaction only.
create or replace function qn.owner() returns text language plpgsql stable as $$
declare
  v_sub text := nullif(current_setting('request.jwt.claims', true), '')::jsonb ->> 'sub';
begin
  if v_sub is null or v_sub = '' then
    perform qn.fail(401, 'UNAUTHORIZED', 'Sign-in required');
  end if;
  return v_sub;
end $$;

-- Service time in epoch milliseconds (the control API may shift or freeze it).
create or replace function qn.now_ms() returns bigint language sql stable as $$
  select current_setting('qn.now_ms')::bigint
$$;

create or replace function qn.arg_text(p_data jsonb, p_key text, p_max integer) returns text
language plpgsql immutable as $$
declare
  v text;
begin
  if jsonb_typeof(p_data -> p_key) is distinct from 'string' then
    perform qn.bad(p_key || ' must be a text');
  end if;
  v := p_data ->> p_key;
  if v = '' or length(v) > p_max then
    perform qn.bad(p_key || ' has an invalid length');
  end if;
  return v;
end $$;

-- Upload and event ids: lower-case hyphenated UUID text, kept byte for byte (it is sealed into
-- the content's AAD).
create or replace function qn.arg_id(p_data jsonb, p_key text) returns text
language plpgsql immutable as $$
declare
  v text;
begin
  if jsonb_typeof(p_data -> p_key) is distinct from 'string' then
    perform qn.bad(p_key || ' must be a text');
  end if;
  v := p_data ->> p_key;
  if v !~ '^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$' then
    perform qn.bad(p_key || ' must be a lower-case UUID');
  end if;
  return v;
end $$;

-- Cursors travel as decimal texts within the signed 64-bit range.
create or replace function qn.arg_cursor(p_data jsonb, p_key text) returns bigint
language plpgsql immutable as $$
declare
  v text;
begin
  if jsonb_typeof(p_data -> p_key) is distinct from 'string' then
    perform qn.bad(p_key || ' must be a decimal text');
  end if;
  v := p_data ->> p_key;
  if v !~ '^[0-9]{1,19}$' or v::numeric > 9223372036854775807 then
    perform qn.bad(p_key || ' must be a decimal text');
  end if;
  return v::bigint;
end $$;

create or replace function qn.arg_int(p_data jsonb, p_key text, p_min bigint, p_max bigint)
returns bigint language plpgsql immutable as $$
declare
  v numeric;
begin
  if jsonb_typeof(p_data -> p_key) is distinct from 'number' then
    perform qn.bad(p_key || ' must be a number');
  end if;
  v := (p_data ->> p_key)::numeric;
  if v <> trunc(v) or v < p_min or v > p_max then
    perform qn.bad(p_key || ' is out of range');
  end if;
  return v::bigint;
end $$;

create or replace function qn.arg_bool(p_data jsonb, p_key text) returns boolean
language plpgsql immutable as $$
begin
  if jsonb_typeof(p_data -> p_key) is distinct from 'boolean' then
    perform qn.bad(p_key || ' must be true or false');
  end if;
  return (p_data -> p_key)::boolean;
end $$;

-- A sealed value as the devices write it: {"v": 1, "nonce", "ciphertext"} and nothing else.
create or replace function qn.arg_envelope(p_data jsonb, p_key text, p_max_bytes integer)
returns jsonb language plpgsql immutable as $$
declare
  v jsonb := p_data -> p_key;
begin
  if jsonb_typeof(v) is distinct from 'object'
     or (select count(*) from jsonb_object_keys(v)) <> 3
     or v -> 'v' is distinct from '1'::jsonb
     or jsonb_typeof(v -> 'nonce') is distinct from 'string'
     or jsonb_typeof(v -> 'ciphertext') is distinct from 'string' then
    perform qn.bad(p_key || ' must be a sealed value');
  end if;
  if octet_length(v::text) > p_max_bytes then
    perform qn.bad(p_key || ' is too large');
  end if;
  return v;
end $$;
