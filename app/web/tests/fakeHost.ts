// A fake desktop host with the same marker / invoke / listen contract as the application's
// injected script, over an in-memory model of records, groups, settings and status. Tests script
// answers (failures, held answers released in any order), emit events and read the call log.
//
// installFakeHost must stay self-contained: the browser tests inject it into the page as the
// text of the function (Function.prototype.toString), before the page loads.

/* eslint-disable @typescript-eslint/no-explicit-any */

export interface FakeRecord {
  id: string;
  text: string;
  kind: string;
  source: string;
  sourceId: string;
  device: string;
  capturedAt: number;
  createdAt: number;
  favorite: boolean;
  fingerprint: string;
  image: { width: number; height: number; byteLength: number } | null;
  richFormats: string[];
  ocr: { engineVersion: number; text: string; language: string; recognizedAt: number } | null;
  originalText: null;
  editedAt: null;
  editUndoUntil: null;
}

export interface FakeSeed {
  records?: Partial<FakeRecord>[];
  groups?: { id: string; name: string; createdAt: number }[];
  members?: Record<string, string[]>;
  settings?: Record<string, unknown>;
  status?: Record<string, unknown>;
  pinned?: boolean;
  autostart?: boolean;
  // Emit the back end's change events after data commands (default true).
  emitChanges?: boolean;
  // PNG bytes (base64) that get_image answers for a record, full and thumbnail; a 1×1 PNG otherwise.
  images?: Record<string, { full: string; thumbnail: string }>;
  // The cloud account: its status and device directory (see the cloud block of handle).
  cloud?: { status?: Record<string, unknown>; directory?: Record<string, unknown> | null; recoveryKey?: string };
}

export interface FakeCall {
  command: string;
  args: any;
}

export interface HeldCall extends FakeCall {
  // Answers with the model's own answer (or the given value).
  release(value?: unknown): void;
  fail(message: string): void;
}

export interface FakeHostControl {
  calls: FakeCall[];
  model: any;
  callsOf(command: string): FakeCall[];
  clearCalls(): void;
  fail(command: string, message: string, times?: number): void;
  answer(command: string, value: unknown): void;
  hold(command: string, times?: number): void;
  held(command?: string): HeldCall[];
  emit(event: string, payload?: unknown): void;
  listening(event: string): number;
}

export function installFakeHost(win: any, seed: FakeSeed = {}): FakeHostControl {
  const now = () => Date.now();
  const base = now();
  const records: FakeRecord[] = (seed.records ?? []).map((r, i) => ({
    id: r.id ?? `rec-${i + 1}`,
    text: r.text ?? `记录 ${i + 1}`,
    kind: r.kind ?? "text",
    source: r.source ?? "Editor",
    sourceId: r.sourceId ?? "editor",
    device: r.device ?? "这台电脑",
    capturedAt: r.capturedAt ?? base - i * 60_000,
    createdAt: r.createdAt ?? r.capturedAt ?? base - i * 60_000,
    favorite: r.favorite ?? false,
    fingerprint: r.fingerprint ?? String(i).padStart(64, "0"),
    image: r.image ?? null,
    richFormats: r.richFormats ?? [],
    ocr: r.ocr ?? null,
    originalText: null,
    editedAt: null,
    editUndoUntil: null,
  }));
  const model: any = {
    records,
    deleted: new Map<string, number>(),
    groups: (seed.groups ?? []).map((g) => ({ ...g })),
    members: Object.assign({}, seed.members ?? {}),
    settings: Object.assign(
      { autoReceiveClipboard: false, paused: false, excludedApps: [], shortcut: "Super+Shift+V", retentionDays: 30 },
      seed.settings ?? {},
    ),
    status: Object.assign(
      {
        paused: false,
        device: "这台电脑",
        platform: "Linux",
        captureState: "recording",
        lastError: null,
        shortcut: "Super+Shift+V",
        storageProtection: "SQLCipher 4 · Secret Service",
      },
      seed.status ?? {},
    ),
    pinned: seed.pinned ?? false,
    autostart: seed.autostart ?? false,
    clearing: null as null | { token: string; ids: string[]; expiresAt: number },
    cloud: {
      status: Object.assign(
        {
          email: null,
          enabled: false,
          keyReady: false,
          state: "未登录",
          lastError: null,
          lastSuccess: null,
          connected: false,
          historyDownloading: false,
          historyError: null,
          temporaryExpiresAt: null,
        },
        seed.cloud?.status ?? {},
      ),
      directory: seed.cloud?.directory ?? null,
      recoveryKey: seed.cloud?.recoveryKey ?? "k".repeat(43),
    },
  };
  const emitChanges = seed.emitChanges !== false;
  const calls: FakeCall[] = [];
  const callbacks = new Map<number, (event: unknown) => void>();
  const listeners = new Map<number, { event: string; handler: number }>();
  const scripts = new Map<string, { kind: "fail" | "answer" | "hold"; value?: unknown }[]>();
  const heldCalls: HeldCall[] = [];
  let nextCallback = 1;
  let nextEvent = 1;
  let tokens = 0;

  // Bytes travel as bytes, like the real bridge's binary answers.
  const copy = (value: unknown) =>
    value === undefined
      ? undefined
      : ArrayBuffer.isView(value)
        ? Uint8Array.from(value as Uint8Array)
        : JSON.parse(JSON.stringify(value));
  const live = () => model.records.filter((r: FakeRecord) => !model.deleted.has(r.id));
  const find = (id: string) => {
    const record = live().find((r: FakeRecord) => r.id === id);
    if (!record) throw new Error("记录已不存在");
    return record;
  };
  const inGroup = (id: string) =>
    Object.values(model.members as Record<string, string[]>).some((ids) => ids.includes(id));
  const older = (r: FakeRecord, cursor: [number, string]) =>
    r.capturedAt < cursor[0] || (r.capturedAt === cursor[0] && r.id < cursor[1]);

  // ---- settings and groups: the back end's shortcut list and group name rules ----
  const shortcutOptions = ["Super+Shift+V", "Super+Alt+V", "Alt+Shift+V", "Super+Shift+Space"];
  let groupCount = 0;
  const groupName = (text: unknown, self?: string) => {
    const name = String(text ?? "")
      .normalize("NFKC")
      .replace(/^\p{White_Space}+|\p{White_Space}+$/gu, "");
    if (name === "") throw new Error("请输入分组名称");
    if ([...name].length > 12) throw new Error("分组名称最多 12 个字");
    if (/\p{Cc}/u.test(name)) throw new Error("分组名称不能包含换行或控制字符");
    if (["全部", "收藏", "图片", "链接"].includes(name)) throw new Error("这个名称已经存在，请换一个");
    if (model.groups.some((g: any) => g.id !== self && g.name.toLowerCase() === name.toLowerCase()))
      throw new Error("这个名称已经存在，请换一个");
    return name;
  };
  // ---- end of settings and groups ----

  function emit(event: string, payload: unknown = null) {
    for (const [id, listener] of listeners) {
      if (listener.event !== event) continue;
      const callback = callbacks.get(listener.handler);
      if (callback) callback({ event, id, payload: copy(payload) });
    }
  }
  const changed = (event: string) => {
    if (emitChanges) queueMicrotask(() => emit(event));
  };

  function query(q: any) {
    const text = String(q.text ?? "").toLowerCase();
    const filter = q.filter ?? "all";
    let items = live().filter((r: FakeRecord) => {
      if (text && ![r.text, r.source, r.device].some((f) => f.toLowerCase().includes(text))) return false;
      if (q.device != null && r.device !== q.device) return false;
      if (filter === "saved") return r.favorite;
      if (filter === "image" || filter === "link") return r.kind === filter;
      if (String(filter).startsWith("group-")) return (model.members[filter] ?? []).includes(r.id);
      return true;
    });
    items.sort(
      (a: FakeRecord, b: FakeRecord) => b.capturedAt - a.capturedAt || (a.id < b.id ? 1 : a.id > b.id ? -1 : 0),
    );
    const total = items.length;
    if (q.before) items = items.filter((r: FakeRecord) => older(r, q.before));
    const limit = Math.min(100, Math.max(1, q.limit ?? 60));
    // Like the store, a page carries only the first 240 code points of each text.
    const page = items.slice(0, limit).map((r: FakeRecord) => ({ ...r, text: [...r.text].slice(0, 240).join("") }));
    const last = page[page.length - 1];
    return { items: page, nextCursor: items.length > limit && last ? [last.capturedAt, last.id] : null, total };
  }

  function handle(command: string, args: any): unknown {
    switch (command) {
      case "plugin:event|listen": {
        const id = nextEvent++;
        listeners.set(id, { event: args.event, handler: args.handler });
        return id;
      }
      case "plugin:event|unlisten":
        listeners.delete(args.eventId);
        return null;
      case "plugin:window|start_dragging":
        return null;
      case "query_history":
        return query(args.query ?? {});
      case "list_devices": {
        const counts = new Map<string, number>();
        for (const r of live()) counts.set(r.device, (counts.get(r.device) ?? 0) + 1);
        return [...counts].map(([name, count]) => ({ name, count, isLocal: name === model.status.device }));
      }
      case "list_groups":
        return model.groups;
      case "get_runtime_status":
        return Object.assign({}, model.status, { paused: model.settings.paused });
      case "get_settings":
        return model.settings;
      case "get_autostart":
        return model.autostart;
      case "get_panel_pinned":
        return model.pinned;
      case "set_panel_pinned":
        model.pinned = Boolean(args.enabled);
        return model.pinned;
      case "set_panel_pointer_inside":
      case "hide_panel":
        return null;
      case "get_item":
        return find(args.id);
      case "activate_item": {
        find(args.id);
        if (args.action === "copy" || args.action === "copy_text") return "已复制";
        return "已发送粘贴请求";
      }
      case "get_image": {
        const record = find(args.id);
        if (!record.image) throw new Error("图片已不存在，请刷新历史");
        const seeded = seed.images?.[record.id];
        if (seeded)
          return Uint8Array.from(atob(args.thumbnail ? seeded.thumbnail : seeded.full), (c) => c.charCodeAt(0));
        return Uint8Array.from([
          137, 80, 78, 71, 13, 10, 26, 10, 0, 0, 0, 13, 73, 72, 68, 82, 0, 0, 0, 1, 0, 0, 0, 1, 8, 6, 0, 0, 0, 31, 21,
          196, 137, 0, 0, 0, 13, 73, 68, 65, 84, 120, 156, 99, 248, 207, 192, 240, 31, 0, 5, 0, 1, 255, 137, 153, 61,
          29, 0, 0, 0, 0, 73, 69, 78, 68, 174, 66, 96, 130,
        ]);
      }
      case "copy_ocr_text":
        find(args.id);
        return null;
      case "open_web_link":
        return null;
      case "recognize_image":
        return find(args.id).ocr ?? { engineVersion: 2, text: "", language: "auto", recognizedAt: now() };
      case "delete_item":
        find(args.id);
        model.deleted.set(args.id, now());
        changed("history_changed");
        return null;
      case "undo_delete": {
        const at = model.deleted.get(args.id);
        if (at === undefined || now() - at > 10_000) throw new Error("撤销期限已过或记录已变化");
        model.deleted.delete(args.id);
        changed("history_changed");
        return null;
      }
      case "clear_history": {
        const ids = live()
          .filter((r: FakeRecord) => !r.favorite && !inGroup(r.id))
          .map((r: FakeRecord) => r.id);
        for (const id of ids) model.deleted.set(id, now());
        const token = `token-${++tokens}`;
        model.clearing = { token, ids, expiresAt: now() + 10_000 };
        changed("history_changed");
        return { token, count: ids.length, expiresAt: model.clearing.expiresAt };
      }
      case "undo_clear_history": {
        const clearing = model.clearing;
        if (!clearing || now() > clearing.expiresAt) throw new Error("撤销期限已过");
        if (clearing.token !== args.token) throw new Error("这次操作已不能撤销");
        for (const id of clearing.ids) model.deleted.delete(id);
        model.clearing = null;
        changed("history_changed");
        return clearing.ids.length;
      }
      case "set_favorite":
        find(args.id).favorite = Boolean(args.value);
        changed("history_changed");
        return null;
      // ---- settings and groups, with the back end's rules and sentences ----
      case "get_shortcut_options":
        return shortcutOptions;
      case "update_settings": {
        const next = args.settings ?? {};
        if (!shortcutOptions.includes(next.shortcut)) throw new Error("请选择支持的快捷键组合");
        if (![7, 30, 90, 365].includes(next.retentionDays)) throw new Error("请选择有效的历史保留天数");
        if (
          !Array.isArray(next.excludedApps) ||
          next.excludedApps.some((a: unknown) => typeof a !== "string" || a === "" || /[/\\]/.test(a))
        ) {
          throw new Error("请输入有效的应用标识（窗口类名），例如 google-chrome");
        }
        model.settings = copy(next);
        model.status.shortcut = next.shortcut;
        changed("settings_changed");
        return null;
      }
      case "set_autostart":
        model.autostart = Boolean(args.enabled);
        return model.autostart;
      case "create_group": {
        const name = groupName(args.name);
        const group = {
          id: `group-00000000-0000-4000-8000-${String(++groupCount).padStart(12, "0")}`,
          name,
          createdAt: now(),
        };
        model.groups.push(group);
        model.members[group.id] = [
          ...new Set<string>((args.itemIds ?? []).filter((id: string) => live().some((r: FakeRecord) => r.id === id))),
        ];
        changed("groups_changed");
        return group;
      }
      case "rename_group": {
        const group = model.groups.find((g: any) => g.id === args.id);
        const name = groupName(args.name, args.id);
        if (!group) throw new Error("分组已不存在");
        group.name = name;
        changed("groups_changed");
        return null;
      }
      case "delete_group": {
        const at = model.groups.findIndex((g: any) => g.id === args.id);
        if (at < 0) throw new Error("分组已不存在");
        model.groups.splice(at, 1);
        delete model.members[args.id];
        changed("groups_changed");
        return null;
      }
      case "get_item_groups":
        find(args.id);
        return model.groups.filter((g: any) => (model.members[g.id] ?? []).includes(args.id)).map((g: any) => g.id);
      case "set_item_groups": {
        find(args.id);
        const wanted = new Set<string>(args.groupIds ?? []);
        for (const id of wanted)
          if (!model.groups.some((g: any) => g.id === id)) throw new Error("分组已不存在，请刷新后重试");
        for (const g of model.groups) {
          const ids: string[] = (model.members[g.id] ?? []).filter((id: string) => id !== args.id);
          if (wanted.has(g.id)) ids.push(args.id);
          model.members[g.id] = ids;
        }
        changed("groups_changed");
        return null;
      }
      // ---- end of settings and groups ----
      // The cloud account. A directory of null answers the local device alone.
      case "cloud_status":
        return model.cloud.status;
      case "cloud_devices": {
        const local = {
          id: "local-id",
          name: model.status.device,
          platform: model.status.platform,
          deviceType: "laptop",
          systemVersion: "Debian 12",
          isLocal: true,
          lastSeen: null,
          temporaryExpiresAt: null,
        };
        return model.cloud.directory ?? { devices: [local], local, error: null };
      }
      case "cloud_send_code":
        return null;
      case "cloud_login":
        Object.assign(model.cloud.status, { email: String(args.email).trim(), state: "已登录，等待启用同步" });
        return model.cloud.status;
      case "cloud_enable": {
        const fresh =
          !model.cloud.status.keyReady && args.recoveryKey == null && model.cloud.status.temporaryExpiresAt == null;
        Object.assign(model.cloud.status, {
          enabled: true,
          keyReady: model.cloud.status.temporaryExpiresAt == null,
          connected: true,
          state: "正在连接",
        });
        return fresh ? model.cloud.recoveryKey : null;
      }
      case "cloud_disable":
        if (args.logout)
          Object.assign(model.cloud.status, {
            email: null,
            enabled: false,
            keyReady: false,
            connected: false,
            temporaryExpiresAt: null,
            state: "未登录",
          });
        else Object.assign(model.cloud.status, { enabled: false, connected: false, state: "同步已关闭" });
        return null;
      case "cloud_recovery_key":
        return model.cloud.recoveryKey;
      case "cloud_copy_recovery_key":
      case "cloud_sync_now":
        return null;
      case "cloud_download_history":
        model.cloud.status.historyDownloading = true;
        return null;
      default:
        throw new Error(`未知命令：${command}`);
    }
  }

  const host = {
    invoke(command: string, args: any) {
      calls.push({ command, args: copy(args) });
      const script = scripts.get(command)?.shift();
      const answer = () => {
        try {
          return Promise.resolve(copy(handle(command, args)));
        } catch (error: any) {
          return Promise.reject(String(error?.message ?? error));
        }
      };
      // Pairing commands go to the test's pairing back end when one is bound (window.__qnPairing).
      if (!script && command.startsWith("cloud_pair_") && typeof win.__qnPairing === "function") {
        return Promise.resolve(win.__qnPairing(command, copy(args))).then((value: any) =>
          value && typeof value === "object" && "__error" in value
            ? Promise.reject(String(value.__error))
            : copy(value),
        );
      }
      if (!script) return answer();
      if (script.kind === "fail") return Promise.reject(String(script.value));
      if (script.kind === "answer") return Promise.resolve(copy(script.value));
      return new Promise((resolve, reject) => {
        heldCalls.push({
          command,
          args: copy(args),
          release(value?: unknown) {
            heldCalls.splice(heldCalls.indexOf(this), 1);
            if (value === undefined) answer().then(resolve, reject);
            else resolve(copy(value));
          },
          fail(message: string) {
            heldCalls.splice(heldCalls.indexOf(this), 1);
            reject(message);
          },
        });
      });
    },
    transformCallback(callback: (event: unknown) => void) {
      const id = nextCallback++;
      callbacks.set(id, callback);
      return id;
    },
    unregisterCallback(id: number) {
      callbacks.delete(id);
    },
  };

  const queue = (command: string, kind: "fail" | "answer" | "hold", value: unknown, times: number) => {
    const list = scripts.get(command) ?? [];
    for (let i = 0; i < times; i++) list.push({ kind, value });
    scripts.set(command, list);
  };

  const control: FakeHostControl = {
    calls,
    model,
    callsOf: (command) => calls.filter((c) => c.command === command),
    clearCalls: () => void calls.splice(0),
    fail: (command, message, times = 1) => queue(command, "fail", message, times),
    answer: (command, value) => queue(command, "answer", value, 1),
    hold: (command, times = 1) => queue(command, "hold", undefined, times),
    held: (command) => heldCalls.filter((c) => command === undefined || c.command === command),
    emit,
    listening: (event) => [...listeners.values()].filter((l) => l.event === event && callbacks.has(l.handler)).length,
  };
  win.__QUILL_NEST__ = Object.freeze(host);
  win.__fakeHost = control;
  return control;
}
