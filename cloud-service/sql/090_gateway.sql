-- The gateway's single entry: one statement per RPC call, so the claims, the service clock
-- and the function run in one transaction and one round trip.
-- p_part: a staged or published part's text that the gateway took out of p_args
-- (see qn.sync_put_part); null for every other call.
-- r is the reply; refused, when not null, is a refusal that the gateway answers instead
-- ({code, message, detail} as if raised): a signed request refused after its nonce was spent,
-- whose transaction must commit to keep it spent.
drop function if exists api.call(text, jsonb, text, bigint);
do $$
begin
  -- An earlier version answered the reply alone.
  if (select prorettype from pg_proc where oid = to_regprocedure('api.call(text, jsonb, text, bigint, text)')) = 'jsonb'::regtype then
    drop function api.call(text, jsonb, text, bigint, text);
  end if;
end $$;
create or replace function api.call(p_function text, p_args jsonb, p_claims text, p_now_ms bigint, p_part text,
                                    out r jsonb, out refused jsonb)
language plpgsql as $$
declare
  v_claims jsonb := p_claims::jsonb;
begin
  -- A sign-in token speaks for its session only while that session lasts: signed out, or its
  -- account deleted, the token is refused although its signature and expiry still hold.
  if v_claims ? 'sid' and not exists (
       select 1 from auth."session"
        where id = v_claims ->> 'sid' and "userId" = v_claims ->> 'sub' and "expiresAt" > now()) then
    perform qn.fail(401, 'UNAUTHORIZED', 'The session of this token has ended');
  end if;
  perform set_config('request.jwt.claims', p_claims, true);
  perform set_config('qn.now_ms', p_now_ms::text, true);
  case p_function
    when 'clipboard_sync_v3' then
      if jsonb_typeof(p_args -> 'p_action') is distinct from 'string' then
        perform qn.bad('p_action must be a text');
      end if;
      r := api.clipboard_sync_v3(p_args ->> 'p_action', p_args -> 'p_data', p_part);
    when 'clipboard_metadata_v1' then
      if jsonb_typeof(p_args -> 'p_action') is distinct from 'string' then
        perform qn.bad('p_action must be a text');
      end if;
      r := api.clipboard_metadata_v1(p_args ->> 'p_action', p_args -> 'p_data');
    when 'clipboard_devices_v2' then
      r := api.clipboard_devices_v2(p_args -> 'p_profile');
    when 'clipboard_pairing_v2' then
      r := api.clipboard_pairing_v2(p_args);
      refused := nullif(current_setting('qn.refused', true), '')::jsonb;
    else
      perform qn.fail(404, 'NOT_FOUND', 'Unknown function');
  end case;
end $$;

-- Empties every table of the service (the control API's reset); the next token takes a new
-- signing key.
create or replace function api.reset_all() returns void language plpgsql as $$
begin
  truncate auth."session", auth."account", auth."verification", auth."jwks", auth."user" cascade;
  truncate qn.feeds, qn.events, qn.uploads, qn.parts, qn.answers, qn.origins, qn.deleted_contents;
  truncate qn.devices, qn.device_bindings, qn.pairs, qn.pair_nonces, qn.grants;
  truncate qn.meta_feeds, qn.meta_rows, qn.meta_entities;
  truncate qn.signin_guards;
  delete from qn.settings where name = 'metadata_initialized_from_start' or name like 'signin\_%';
end $$;

-- Stored bytes an account may hold (the control API's quota); null restores the default.
create or replace function api.set_quota(p_owner text, p_bytes bigint) returns void
language plpgsql as $$
begin
  insert into qn.feeds (owner, quota_bytes) values (p_owner, p_bytes)
  on conflict (owner) do update set quota_bytes = excluded.quota_bytes;
end $$;
