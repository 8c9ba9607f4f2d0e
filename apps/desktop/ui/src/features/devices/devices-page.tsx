import { PagePlaceholder } from "../../components/ui/page-placeholder";

export function DevicesPage() {
  return <PagePlaceholder title="devices" />;
}
