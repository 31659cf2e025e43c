import { createContext, useContext } from "react";
import { systemClock, type Clock } from "../model/clock";

/** The clock every component and hook reads; tests provide their own. */
export const ClockContext = createContext<Clock>(systemClock);

export function useClock(): Clock {
  return useContext(ClockContext);
}
