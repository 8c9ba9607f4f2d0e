import { PagePlaceholder } from "../../components/ui/page-placeholder";

export function HistoryPage() {
  return <PagePlaceholder title="history" />;
}
