import { PagePlaceholder } from "../../components/ui/page-placeholder";

export function SettingsPage() {
  return <PagePlaceholder title="settings" />;
}
