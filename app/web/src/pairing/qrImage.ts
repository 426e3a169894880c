// The QR image of a pairing session, made once per session. The devices page starts it as soon as
// a session is prepared, so that the view can show the image in its first render.
import QRCode from "qrcode";

interface Made {
  promise: Promise<string>;
  url: string;
}

const made = new WeakMap<object, Made>();

export function qrImage(session: { readonly qr: string }): Promise<string> {
  let entry = made.get(session);
  if (!entry) {
    const fresh: Made = {
      promise: QRCode.toDataURL(session.qr, { width: 216, margin: 2, errorCorrectionLevel: "M" }),
      url: "",
    };
    fresh.promise.then(
      (url) => {
        fresh.url = url;
      },
      () => {},
    );
    made.set(session, fresh);
    entry = fresh;
  }
  return entry.promise;
}

// The image when it is already made, else the empty text.
export function madeQrImage(session: object): string {
  return made.get(session)?.url ?? "";
}
