import { Archive, File, FileHeadphone, FileImage, FilePlay, Files, FileText, Folder, Package } from "lucide-preact";
import { fileTypeOf } from "../../lib/format";

const byType = { image: FileImage, video: FilePlay, audio: FileHeadphone, document: FileText, archive: Archive, app: Package, other: File };

export function FileIcon(props: { name: string; kind?: "file" | "folder" | "files"; size?: number }) {
  const { name, kind = "file", size = 20 } = props;
  const Icon = kind === "folder" ? Folder : kind === "files" ? Files : byType[fileTypeOf(name)];
  return <Icon size={size} aria-hidden="true" />;
}
