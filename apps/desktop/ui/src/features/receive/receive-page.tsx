import { ReceiveStatusPanel } from "../../components/ui/receive-status-panel";
import { SharePanel, ShareReceivePanel } from "../../components/ui/share-panels";
import { useApp } from "../../lib/app-context";
import { ReceivedFilesPanel } from "./received-files-panel";

export function ReceivePage() {
  const { t } = useApp();
  return (
    <div class="grid gap-5 xl:grid-cols-[1fr_21rem]">
      <h1 class="sr-only">{t("receive")}</h1>
      <div class="xl:col-span-2 empty:hidden">
        <SharePanel />
      </div>
      <div class="min-w-0">
        <ReceivedFilesPanel />
      </div>
      <div class="flex flex-col gap-5">
        <ShareReceivePanel />
        <ReceiveStatusPanel />
      </div>
    </div>
  );
}
