/** The local wall-clock time of an instant as a local date-time input holds
 *  it (YYYY-MM-DDTHH:MM); seconds are dropped, never rounded. */
export function toLocalInput(ms: number): string {
  const offset = new Date(ms).getTimezoneOffset() * 60000;
  return new Date(ms - offset).toISOString().slice(0, 16);
}
