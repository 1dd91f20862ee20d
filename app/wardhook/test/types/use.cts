// A typed use of every export, as the application's CommonJS code would write it. tsc --noEmit
// checks it against index.d.ts; each @ts-expect-error line is a misuse the types must reject.
import wardhook = require('../../index.js');

const onAddress: wardhook.AddressChangeCallback = (address) => {
  const text: string = address;
  void text;
};

wardhook.setOurAppsPath('C:\\Program Files\\HushLink');
wardhook.setKillSwitch(true);
wardhook.setOnDefIfChange(onAddress);
wardhook.setOnDefNonVPNIfChange((address: string) => void address.length);
wardhook.setOnDefIf6Change(onAddress);
wardhook.setOnDefNonVPNIf6Change(function (address) {
  void address.toUpperCase();
});
wardhook.start();
export const addresses: string[] = [
  wardhook.getDefIf(),
  wardhook.getDefNonVPNIf(),
  wardhook.getDefIf6(),
  wardhook.getDefNonVPNIf6(),
];
wardhook.stop();

// @ts-expect-error the state is a boolean
wardhook.setKillSwitch('true');
// @ts-expect-error the state is required
wardhook.setKillSwitch();
// @ts-expect-error the path is a string
wardhook.setOurAppsPath(42);
// @ts-expect-error a callback is a function
wardhook.setOnDefIf6Change('f');
// @ts-expect-error a callback receives a string
wardhook.setOnDefIfChange((address: number) => address);
// @ts-expect-error a callback is called with no receiver
wardhook.setOnDefNonVPNIfChange(function (this: { slot: number }, address: string) {
  void [this.slot, address];
});
// @ts-expect-error start gives nothing
export const started: boolean = wardhook.start();
// @ts-expect-error a getter gives text
export const address: number = wardhook.getDefNonVPNIf6();
// @ts-expect-error the module has its twelve functions only
wardhook.restart();
