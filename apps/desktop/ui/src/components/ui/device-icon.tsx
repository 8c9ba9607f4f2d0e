import { AppWindow, Globe, Laptop, Monitor, Smartphone, Tablet } from "lucide-preact";

const icons = { desktop: Monitor, laptop: Laptop, phone: Smartphone, tablet: Tablet, browser: Globe } as const;

export function DeviceIcon(props: { type: string; size?: number }) {
  const Icon = (icons as Record<string, typeof Monitor>)[props.type] ?? AppWindow;
  return <Icon size={props.size ?? 22} aria-hidden="true" />;
}
