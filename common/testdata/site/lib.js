// kept with CR LF line ends
export const lines = 2;export const old = 1;
