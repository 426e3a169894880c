-- The gateway's single entry: one statement per RPC call, so the claims, the service clock
-- and the function run in one transaction and one round trip.
create or replace function api.call(p_function text, p_args jsonb, p_claims text, p_now_ms bigint)
returns jsonb language plpgsql as $$
begin
  perform set_config('request.jwt.claims', p_claims, true);
  perform set_config('qn.now_ms', p_now_ms::text, true);
  case p_function
    when 'clipboard_sync_v3' then
      if jsonb_typeof(p_args -> 'p_action') is distinct from 'string' then
        perform qn.bad('p_action must be a text');
      end if;
      return api.clipboard_sync_v3(p_args ->> 'p_action', p_args -> 'p_data');
    else
      perform qn.fail(404, 'NOT_FOUND', 'Unknown function');
  end case;
  return null;
end $$;

-- Empties every table of the service (the control API's reset); the next token takes a new
-- signing key.
create or replace function api.reset_all() returns void language plpgsql as $$
begin
  truncate auth."session", auth."account", auth."verification", auth."jwks", auth."user" cascade;
  truncate qn.feeds, qn.events, qn.uploads, qn.parts, qn.answers, qn.origins, qn.deleted_contents;
end $$;

-- Stored bytes an account may hold (the control API's quota); null restores the default.
create or replace function api.set_quota(p_owner text, p_bytes bigint) returns void
language plpgsql as $$
begin
  insert into qn.feeds (owner, quota_bytes) values (p_owner, p_bytes)
  on conflict (owner) do update set quota_bytes = excluded.quota_bytes;
end $$;
