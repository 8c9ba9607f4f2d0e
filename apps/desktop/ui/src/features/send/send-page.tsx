import { PagePlaceholder } from "../../components/ui/page-placeholder";

export function SendPage() {
  return <PagePlaceholder title="send" />;
}
