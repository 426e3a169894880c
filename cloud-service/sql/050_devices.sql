-- The device directory: each device's sealed profile and last heartbeat, and which device a
-- sign-in session (or a temporary grant) speaks for, so that a heartbeat without a profile
-- knows whom it keeps alive.
create table if not exists qn.devices (
  owner text not null,
  id text not null,
  profile jsonb not null,
  last_seen bigint not null,
  grant_id text,
  primary key (owner, id)
);

create table if not exists qn.device_bindings (
  owner text not null,
  binding text not null,
  device text not null,
  primary key (owner, binding)
);

-- A device counts as connected this long after its last heartbeat (service time).
create or replace function qn.device_window_ms() returns bigint language sql immutable as $$
  select 90000::bigint
$$;

create or replace function qn.claims() returns jsonb language sql stable as $$
  select coalesce(nullif(current_setting('request.jwt.claims', true), '')::jsonb, '{}'::jsonb)
$$;

-- What the caller speaks for: its sign-in session, or the temporary grant it uses.
create or replace function qn.binding() returns text language sql stable as $$
  select case when qn.claims() ? 'grant' then 'grant:' || (qn.claims() ->> 'grant')
              else 'sid:' || coalesce(qn.claims() ->> 'sid', '') end
$$;

-- The helpers below that read tables are PL/pgSQL so that their queries are planned once per
-- connection; a SQL function that cannot be inlined has its body planned on every call.
create or replace function qn.bound_device(p_owner text) returns text language plpgsql stable as $$
begin
  return (select device from qn.device_bindings where owner = p_owner and binding = qn.binding());
end $$;

-- Heartbeat times reach other devices in 15 s steps, so that a list only changes when a device
-- comes, goes or falls a step behind, not on every heartbeat.
-- Stable (to_char is), so that it can be inlined.
create or replace function qn.last_seen_text(p_ms bigint) returns text language sql stable as $$
  select to_char(to_timestamp((p_ms - p_ms % 15000) / 1000.0) at time zone 'UTC',
                 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"')
$$;

create or replace function qn.device_list(p_owner text) returns jsonb language plpgsql stable as $$
begin
  return (select jsonb_build_object('devices', coalesce(jsonb_agg(
           jsonb_build_object('id', d.id, 'profile', d.profile, 'lastSeen', qn.last_seen_text(d.last_seen))
           || case when d.grant_id is null then '{}'::jsonb
                   else jsonb_build_object('temporaryExpiresAt', g.expires_at) end
           order by d.id collate "C"), '[]'::jsonb))
    from qn.devices d
    left join qn.grants g on g.id = d.grant_id
   where d.owner = p_owner and d.last_seen >= qn.now_ms() - qn.device_window_ms()
     and (d.grant_id is null or (g.revoked_at is null and g.expires_at > qn.now_ms())));
end $$;

-- Whether a grant may write a device row marked p_row_grant: only a row of a temporary device,
-- its own or one left by a grant that has ended (the same desktop paired again). A row without
-- a mark is a device of the owner's own.
create or replace function qn.grant_may_write(p_row_grant text, p_grant text) returns boolean
language plpgsql stable as $$
begin
  return p_row_grant is not null
     and (p_row_grant = p_grant
          or not exists (select 1 from qn.grants
                          where id = p_row_grant and revoked_at is null and expires_at > qn.now_ms()));
end $$;

-- The bytes a device's row holds against the account's quota: its id and sealed profile.
create or replace function qn.device_bytes(d qn.devices) returns bigint language sql immutable as $$
  select (octet_length(d.id) + octet_length(d.profile::text))::bigint
$$;

create or replace function api.clipboard_devices_v2(p_profile jsonb) returns jsonb
language plpgsql as $$
declare
  v_owner text := qn.owner();
  v_claims jsonb := qn.claims();
  v_grant text := v_claims ->> 'grant';
  v_id text;
  v_old_bytes bigint;
  v_bytes bigint;
begin
  if p_profile is null or jsonb_typeof(p_profile) = 'null' then
    v_id := qn.bound_device(v_owner);
    -- A grant refreshes only its own row; the owner's own heartbeat takes the device back from
    -- any grant that marked it.
    update qn.devices set last_seen = greatest(last_seen, qn.now_ms()), grant_id = v_grant
     where owner = v_owner and id = v_id and (v_grant is null or grant_id = v_grant);
    return qn.device_list(v_owner);
  end if;
  if jsonb_typeof(p_profile) <> 'object' then
    perform qn.bad('p_profile must be an object or null');
  end if;
  v_id := qn.arg_id(p_profile, 'id');
  -- A grant speaks for the one device it was given to.
  if v_grant is not null and v_id <> v_claims ->> 'grant_device' then
    perform qn.pfail(403, 'ACTION_NOT_ALLOWED');
  end if;

  if p_profile ? 'disconnect' then
    if p_profile -> 'disconnect' is distinct from 'true'::jsonb
       or (select count(*) from jsonb_object_keys(p_profile)) <> 2 then
      perform qn.bad('a disconnect is {"disconnect": true, "id"}');
    end if;
    delete from qn.devices d
     where d.owner = v_owner and d.id = v_id and (v_grant is null or qn.grant_may_write(d.grant_id, v_grant))
    returning qn.device_bytes(d) into v_bytes;
    if found then
      update qn.feeds set stored_bytes = stored_bytes - v_bytes where owner = v_owner;
    elsif v_grant is not null and exists (select 1 from qn.devices where owner = v_owner and id = v_id) then
      perform qn.pfail(403, 'ACTION_NOT_ALLOWED');
    end if;
    delete from qn.device_bindings where owner = v_owner and device = v_id;
    return qn.device_list(v_owner);
  end if;

  if (select count(*) from jsonb_object_keys(p_profile)) <> 2 then
    perform qn.bad('a profile is {"envelope", "id"}');
  end if;
  -- The feed's lock first, as every change of the stored bytes takes it.
  perform qn.lock_feed(v_owner);
  select qn.device_bytes(d) into v_old_bytes from qn.devices d where d.owner = v_owner and d.id = v_id;
  insert into qn.devices as d (owner, id, profile, last_seen, grant_id)
  values (v_owner, v_id, qn.arg_envelope(p_profile, 'envelope', 8192), qn.now_ms(), v_grant)
  on conflict (owner, id) do update
    set profile = excluded.profile, last_seen = greatest(d.last_seen, excluded.last_seen),
        grant_id = excluded.grant_id
    where excluded.grant_id is null or qn.grant_may_write(d.grant_id, excluded.grant_id)
  returning qn.device_bytes(d) into v_bytes;
  if not found then
    perform qn.pfail(403, 'ACTION_NOT_ALLOWED');
  end if;
  perform qn.charge(qn.lock_feed(v_owner), v_bytes - coalesce(v_old_bytes, 0));
  insert into qn.device_bindings (owner, binding, device) values (v_owner, qn.binding(), v_id)
  on conflict (owner, binding) do update set device = excluded.device;
  return qn.device_list(v_owner);
end $$;
