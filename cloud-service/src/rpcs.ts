// The RPC functions of the gateway: the members each body must have and who may call it. The
// gateway admits only these; api.call (sql/090_gateway.sql) dispatches each one, and
// test/rpcs.test.ts holds the database to this table.
export interface RpcFunction {
  params: string[];
  role: "authenticated" | "any";
}

export const rpcFunctions: Readonly<Record<string, RpcFunction>> = {
  clipboard_sync_v3: { params: ["p_action", "p_data"], role: "authenticated" },
  clipboard_metadata_v1: { params: ["p_action", "p_data"], role: "authenticated" },
  clipboard_devices_v2: { params: ["p_profile"], role: "authenticated" },
  // Signed requests: the phone and a desktop without an account call it with anonymous tokens.
  clipboard_pairing_v2: { params: ["p_key", "p_mac", "p_nonce", "p_path", "p_raw", "p_time"], role: "any" },
};
