// The ES module entry as the application's ES module code would use it: named functions and the
// default export. tsc --noEmit checks it against index.d.mts.
import wardhook, { getDefIf6, setKillSwitch, setOnDefIfChange, start } from '../../index.mjs';
import type { AddressChangeCallback } from '../../index.mjs';

const onAddress: AddressChangeCallback = (address) => void address.length;
setOnDefIfChange(onAddress);
setKillSwitch(false);
start();
export const address: string = getDefIf6();
wardhook.stop();

// @ts-expect-error the state is a boolean
setKillSwitch(0);
// @ts-expect-error the default export is the same module
wardhook.setKillSwitch('on');
