import { PagePlaceholder } from "../../components/ui/page-placeholder";

export function TransfersPage() {
  return <PagePlaceholder title="transfers" />;
}
