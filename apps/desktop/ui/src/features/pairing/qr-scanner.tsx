import { useEffect, useRef, useState } from "preact/hooks";
import { useApp } from "../../lib/app-context";

/** The decoder is a separate script, loaded the first time a scanner opens. */
const loadDecoder = () => import("jsqr").then((m) => m.default);

export function QrScanner(props: { onCode: (text: string) => void; onStop: () => void }) {
  const { t } = useApp();
  const video = useRef<HTMLVideoElement>(null);
  const [failed, setFailed] = useState(false);
  const onCode = useRef(props.onCode);
  onCode.current = props.onCode;
  useEffect(() => {
    let unmounted = false;
    let stream: MediaStream | undefined;
    let timer: ReturnType<typeof setInterval> | undefined;
    (async () => {
      try {
        const decode = await loadDecoder();
        const got = await navigator.mediaDevices.getUserMedia({ video: { facingMode: "environment" } });
        if (unmounted || !video.current) {
          got.getTracks().forEach((track) => track.stop());
          return;
        }
        stream = got;
        const v = video.current;
        v.srcObject = got;
        await v.play();
        const canvas = document.createElement("canvas");
        const ctx = canvas.getContext("2d", { willReadFrequently: true })!;
        timer = setInterval(() => {
          if (!v.videoWidth) return;
          canvas.width = 480;
          canvas.height = Math.round((480 * v.videoHeight) / v.videoWidth);
          ctx.drawImage(v, 0, 0, canvas.width, canvas.height);
          const img = ctx.getImageData(0, 0, canvas.width, canvas.height);
          const found = decode(img.data, img.width, img.height);
          if (found?.data.includes("#pair=")) {
            clearInterval(timer);
            onCode.current(found.data);
          }
        }, 200);
      } catch {
        if (!unmounted) setFailed(true);
      }
    })();
    return () => {
      unmounted = true;
      clearInterval(timer);
      stream?.getTracks().forEach((track) => track.stop());
    };
  }, []);
  return (
    <div class="flex flex-col gap-3">
      {failed ? (
        <p role="alert" class="text-sm font-semibold text-bad">
          {t("pairNoCamera")}
        </p>
      ) : (
        <video ref={video} muted playsInline class="aspect-square w-full rounded-2xl bg-black object-cover" />
      )}
      <button type="button" class="btn btn-quiet w-full" onClick={props.onStop}>
        {t("pairScanStop")}
      </button>
    </div>
  );
}
