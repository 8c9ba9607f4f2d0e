import { PagePlaceholder } from "../../components/ui/page-placeholder";

export function ReceivePage() {
  return <PagePlaceholder title="receive" />;
}
