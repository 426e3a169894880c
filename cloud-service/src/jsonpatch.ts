// JSON Patch (add, remove, replace, move, copy, test) for fault rules that alter a real reply.
export type PatchOp =
  | { op: "add" | "replace" | "test"; path: string; value: unknown }
  | { op: "remove"; path: string }
  | { op: "move" | "copy"; from: string; path: string };

function tokens(pointer: string): string[] {
  if (pointer === "") return [];
  if (!pointer.startsWith("/")) throw new Error(`invalid JSON pointer ${pointer}`);
  return pointer
    .slice(1)
    .split("/")
    .map((t) => t.replace(/~1/g, "/").replace(/~0/g, "~"));
}

type Container = Record<string, unknown> | unknown[];

function parentOf(doc: unknown, path: string[]): [Container, string] {
  let node = doc;
  for (const t of path.slice(0, -1)) {
    if (node === null || typeof node !== "object") throw new Error(`path not found: ${t}`);
    node = (node as Record<string, unknown>)[t];
  }
  if (node === null || typeof node !== "object") throw new Error("path not found");
  return [node as Container, path[path.length - 1]];
}

function get(doc: unknown, pointer: string): unknown {
  let node = doc;
  for (const t of tokens(pointer)) {
    if (node === null || typeof node !== "object" || !(t in (node as object)))
      throw new Error(`path not found: ${pointer}`);
    node = (node as Record<string, unknown>)[t];
  }
  return node;
}

function remove(doc: unknown, pointer: string): unknown {
  const [parent, key] = parentOf(doc, tokens(pointer));
  if (Array.isArray(parent)) return parent.splice(Number(key), 1)[0];
  if (!(key in parent)) throw new Error(`path not found: ${pointer}`);
  const old = parent[key];
  delete parent[key];
  return old;
}

function add(doc: unknown, pointer: string, value: unknown): unknown {
  const path = tokens(pointer);
  if (path.length === 0) return value;
  const [parent, key] = parentOf(doc, path);
  if (Array.isArray(parent)) {
    if (key === "-") parent.push(value);
    else parent.splice(Number(key), 0, value);
  } else {
    parent[key] = value;
  }
  return doc;
}

export function applyPatch(doc: unknown, ops: PatchOp[]): unknown {
  let out = structuredClone(doc);
  for (const op of ops) {
    switch (op.op) {
      case "add":
        out = add(out, op.path, op.value);
        break;
      case "remove":
        remove(out, op.path);
        break;
      case "replace":
        if (op.path === "") out = op.value;
        else {
          remove(out, op.path);
          out = add(out, op.path, op.value);
        }
        break;
      case "move":
        out = add(out, op.path, remove(out, op.from));
        break;
      case "copy":
        out = add(out, op.path, structuredClone(get(out, op.from)));
        break;
      case "test":
        if (JSON.stringify(get(out, op.path)) !== JSON.stringify(op.value))
          throw new Error(`test failed at ${op.path}`);
        break;
      default:
        throw new Error(`unknown patch operation ${(op as { op: string }).op}`);
    }
  }
  return out;
}
