import { createContext } from "preact";

/** Whether files are being dragged over the window. */
export const DragContext = createContext(false);
