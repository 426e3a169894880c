// The create-group form's own check of a name, before the back end checks it again.
import type { Group } from "../host/types";

export const GROUP_NAME_MAX = 12;
export const RESERVED_GROUP_NAMES = ["全部", "收藏", "图片", "链接"] as const;

export const GROUP_NAME_EMPTY = "请输入分组名称";
export const GROUP_NAME_TOO_LONG = "分组名称最多 12 个字";
export const GROUP_NAME_TAKEN = "这个名称已经存在，请换一个";

export type GroupNameCheck = { ok: true; name: string } | { ok: false; error: string };

const edgeSpace = /^\p{White_Space}+|\p{White_Space}+$/gu;
const lower = (text: string) => text.toLocaleLowerCase("zh-CN");

export function checkGroupName(text: string, groups: readonly Pick<Group, "name">[]): GroupNameCheck {
  const name = text.normalize("NFKC").replace(edgeSpace, "");
  if (name === "") return { ok: false, error: GROUP_NAME_EMPTY };
  // Code points, not UTF-16 units: a name of 12 characters outside the BMP is still 12.
  if ([...name].length > GROUP_NAME_MAX) return { ok: false, error: GROUP_NAME_TOO_LONG };
  const key = lower(name);
  const taken = [...RESERVED_GROUP_NAMES, ...groups.map((g) => g.name)].some((other) => lower(other) === key);
  if (taken) return { ok: false, error: GROUP_NAME_TAKEN };
  return { ok: true, name };
}
