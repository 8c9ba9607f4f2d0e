// Sizes, durations, dates and file types as every page shows them.

const units = ["B", "KB", "MB", "GB", "TB"];

export function formatSize(bytes: number, language = "id"): string {
  let n = bytes;
  let unit = 0;
  while (n >= 1024 && unit < units.length - 1) {
    n /= 1024;
    unit++;
  }
  const digits = unit === 0 || n >= 100 ? 0 : 1;
  return `${new Intl.NumberFormat(language === "en" ? "en" : "id", { maximumFractionDigits: digits }).format(n)} ${units[unit]}`;
}

export function formatDuration(seconds: number, language = "id"): string {
  const n = Math.max(0, Math.round(seconds)) || 0;
  const [h, m, s] = language === "id" ? ["jam", "mnt", "dtk"] : ["h", "min", "s"];
  if (n >= 3600) return `${Math.floor(n / 3600)} ${h} ${Math.floor((n % 3600) / 60)} ${m}`;
  if (n >= 60) return `${Math.floor(n / 60)} ${m} ${n % 60} ${s}`;
  return `${n} ${s}`;
}

export function formatDate(ms: number, language = "id"): string {
  return new Intl.DateTimeFormat(language === "id" ? "id-ID" : "en-GB", {
    dateStyle: "medium",
    timeStyle: "short",
  }).format(new Date(ms));
}

export type FileType = "image" | "video" | "audio" | "document" | "archive" | "app" | "other";

const families: [FileType, string[]][] = [
  ["image", "jpg jpeg png gif webp svg heic avif bmp tiff ico".split(" ")],
  ["video", "mp4 mkv mov avi webm m4v wmv".split(" ")],
  ["audio", "mp3 wav flac aac ogg m4a opus".split(" ")],
  ["document", "pdf doc docx xls xlsx ppt pptx txt csv json md rtf odt ods odp epub".split(" ")],
  ["archive", "zip rar 7z tar gz xz bz2 zst iso".split(" ")],
  ["app", "apk exe msi dmg deb rpm appimage".split(" ")],
];

export function fileTypeOf(name: string): FileType {
  const dot = name.lastIndexOf(".");
  if (dot < 0 || dot === name.length - 1) return "other";
  const ext = name.slice(dot + 1).toLowerCase();
  return families.find(([, exts]) => exts.includes(ext))?.[0] ?? "other";
}
