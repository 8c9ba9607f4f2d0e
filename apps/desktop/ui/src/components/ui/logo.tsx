import { useId } from "preact/hooks";

/** The application mark; each drawing has its own gradient id. */
export function Logo(props: { size?: number }) {
  const size = props.size ?? 36;
  const id = `logo-${useId().replace(/[^A-Za-z0-9_-]/g, "")}`;
  return (
    <svg width={size} height={size} viewBox="0 0 64 64" role="img" aria-label="KORVEXA">
      <defs>
        <linearGradient id={id} x1="0" y1="0" x2="1" y2="1">
          <stop offset="0" stop-color="#0b1f5c" />
          <stop offset="0.55" stop-color="#1f5bff" />
          <stop offset="1" stop-color="#7a3cff" />
        </linearGradient>
      </defs>
      <rect width="64" height="64" rx="17" fill={`url(#${id})`} />
      <path d="M32 9c7 9.2 12.5 15.6 12.5 22.6a12.5 12.5 0 0 1-25 0C19.5 24.6 25 18.2 32 9Z" fill="#fff" />
      <path d="M32 23v14m-5.5-5.5L32 37l5.5-5.5" fill="none" stroke="#1f5bff" stroke-width="3.6" stroke-linecap="round" stroke-linejoin="round" />
      <path d="M14 46c4.5 5.8 11 8.500 18 8.500S45.5 51.800 50 46" fill="none" stroke="#f3b93a" stroke-width="4.2" stroke-linecap="round" />
    </svg>
  );
}
