import { isDesktop } from "../host/bridge";
import type { Group } from "../host/types";
import { Icon } from "../ui/Icon";

export const builtinFilters: [string, string][] = [
  ["all", "全部"],
  ["saved", "收藏"],
  ["image", "图片"],
  ["link", "链接"],
];

export interface FilterBarProps {
  groups: Group[];
  filter: string;
  choose: (filter: string) => void;
  loaded: number;
  total: number;
  busy: boolean;
  createGroup: () => void;
}

// The filter tabs (the built-in ones, then one per group), the count and the new-group button.
export function FilterBar({ groups, filter, choose, loaded, total, busy, createGroup }: FilterBarProps) {
  return (
    <nav className="filters" aria-label="历史筛选">
      <div className="filter-tabs">
        {[...builtinFilters, ...groups.map((g): [string, string] => [g.id, g.name])].map(([value, label]) => (
          <button
            key={value}
            type="button"
            className={value === filter ? "filter active" : "filter"}
            aria-pressed={value === filter}
            title={label}
            onClick={() => choose(value)}
          >
            {label}
          </button>
        ))}
      </div>
      <span className="count" title={`已加载 ${loaded} 条`}>
        {total} 条
      </span>
      <button
        type="button"
        className="icon-button add-group"
        title="创建分组"
        aria-label="创建分组"
        disabled={!isDesktop || busy}
        onClick={createGroup}
      >
        <Icon name="plus" />
      </button>
    </nav>
  );
}
