// Build-time facts the page shows; the application carries the same values.
export const PRODUCT_NAME = "Quill Nest";
export const VERSION = "0.2.6";
// Assumed until the runtime status names the platform.
export const DEFAULT_PLATFORM = "Linux";
