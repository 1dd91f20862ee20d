// The ES module entry: the addon's functions by name, and the whole addon as the default export.
import wardhook from './index.js';

export default wardhook;
export const {
  start,
  stop,
  setOurAppsPath,
  setKillSwitch,
  getDefIf,
  getDefNonVPNIf,
  getDefIf6,
  getDefNonVPNIf6,
  setOnDefIfChange,
  setOnDefNonVPNIfChange,
  setOnDefIf6Change,
  setOnDefNonVPNIf6Change,
} = wardhook;
