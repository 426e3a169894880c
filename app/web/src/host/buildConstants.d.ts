// Generated at build time from the program's constants file (vite.config.ts).
declare module "virtual:build-constants" {
  export const requestLabel: string;
  export const rpcKeyLabel: string;
  export const pairingContextLabel: string;
  export const joinLabel: string;
  export const vaultText: string;
  export const vaultPurpose: string;
}
