-- Everything an account stores counts against its quota: parts, origins, device profiles and
-- metadata rows. Each write charges its row's bytes under the feed's lock and each removal
-- gives them back; this is the same sum counted from the rows.
create or replace function qn.account_bytes(p_owner text) returns bigint language sql stable as $$
  select coalesce((select sum(bytes) from qn.parts where owner = p_owner), 0)
       + coalesce((select sum(qn.origin_bytes(o)) from qn.origins o where o.owner = p_owner), 0)
       + coalesce((select sum(qn.device_bytes(d)) from qn.devices d where d.owner = p_owner), 0)
       + coalesce((select sum(qn.meta_row_bytes(r)) from qn.meta_rows r where r.owner = p_owner), 0)
$$;

-- A state kept from before origins, profiles and metadata rows counted is counted again once.
do $$
begin
  if not exists (select 1 from qn.settings where name = 'stored_bytes_count_every_row') then
    insert into qn.feeds (owner)
      select owner from qn.devices union select owner from qn.meta_rows
    on conflict (owner) do nothing;
    update qn.feeds set stored_bytes = qn.account_bytes(owner);
    insert into qn.settings (name, value) values ('stored_bytes_count_every_row', 'true');
  end if;
end $$;
