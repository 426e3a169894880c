-- Limits of sign-in by e-mail code, per address and kept here so that a restart forgets none:
-- how many codes an address is sent within a window, and how many attempts may fail, across
-- codes, before the address is locked for a while. A code has six digits and the library kills
-- one after three wrong guesses; without these, new codes could be guessed without end.
create table if not exists qn.signin_guards (
  email text primary key,
  sends bigint[] not null default '{}', -- service times of the codes sent within the window
  failures integer not null default 0,  -- attempts since the last sign-in, lock or pause
  attempted_at bigint,
  locked_until bigint
);

-- A limit: the control API's setting, else its default.
create or replace function qn.signin_limit(p_name text) returns bigint language plpgsql stable as $$
begin
  return coalesce((select value::bigint from qn.settings where name = 'signin_' || p_name),
    case p_name
      when 'sends' then 5
      when 'send_window_ms' then 600000
      when 'failures' then 10
      when 'lock_ms' then 900000
    end);
end $$;

create or replace function qn.signin_guard(p_email text) returns qn.signin_guards
language plpgsql as $$
declare
  g qn.signin_guards;
begin
  insert into qn.signin_guards (email) values (p_email) on conflict (email) do nothing;
  select * into g from qn.signin_guards where email = p_email for update;
  return g;
end $$;

-- A code to be sent: 0 when it may go, else the milliseconds until it may.
create or replace function api.signin_send(p_email text, p_now bigint) returns bigint
language plpgsql as $$
declare
  g qn.signin_guards := qn.signin_guard(p_email);
  v_window bigint := qn.signin_limit('send_window_ms');
  v_sends bigint[] := array(select t from unnest(g.sends) t where t > p_now - v_window order by t);
begin
  if cardinality(v_sends) >= qn.signin_limit('sends') then
    update qn.signin_guards set sends = v_sends where email = p_email;
    return greatest(v_sends[cardinality(v_sends) - qn.signin_limit('sends') + 1] + v_window - p_now, 1);
  end if;
  update qn.signin_guards set sends = v_sends || p_now where email = p_email;
  return 0;
end $$;

-- An attempt to sign in: 0 when it may be checked, else the milliseconds the lock still lasts.
-- It counts as failed until api.signin_succeeded says otherwise, so attempts sent at once are
-- all counted before any of them is checked.
create or replace function api.signin_attempt(p_email text, p_now bigint) returns bigint
language plpgsql as $$
declare
  g qn.signin_guards := qn.signin_guard(p_email);
  v_lock bigint := qn.signin_limit('lock_ms');
begin
  if g.locked_until > p_now then
    return g.locked_until - p_now;
  end if;
  -- After a lock, or a pause as long as one, failures count from nothing again.
  if g.locked_until is not null or g.attempted_at <= p_now - v_lock then
    g.failures := 0;
  end if;
  g.failures := g.failures + 1;
  update qn.signin_guards
     set failures = g.failures, attempted_at = p_now,
         locked_until = case when g.failures >= qn.signin_limit('failures') then p_now + v_lock end
   where email = p_email;
  return 0;
end $$;

create or replace function api.signin_succeeded(p_email text) returns void language plpgsql as $$
begin
  update qn.signin_guards set failures = 0, locked_until = null where email = p_email;
end $$;

-- The control API's limits: null restores a default.
create or replace function api.set_signin_limit(p_name text, p_value bigint) returns void
language plpgsql as $$
begin
  if p_name not in ('sends', 'send_window_ms', 'failures', 'lock_ms') then
    perform qn.bad('unknown sign-in limit ' || p_name);
  end if;
  if p_value is null then
    delete from qn.settings where name = 'signin_' || p_name;
  else
    insert into qn.settings (name, value) values ('signin_' || p_name, p_value::text)
    on conflict (name) do update set value = excluded.value;
  end if;
end $$;
