// The logo's shadow-tree style. --s is the element's size in pixels; every
// length is a share of it. --zorv-tint is an RGB triplet the page may set.
// A page painted on the CPU may set --zorv-glass (the backdrop filter),
// --zorv-fine-blur (the highlights' filter) and --zorv-pulse-easing.

const s = (k: number) => `calc(var(--s) * ${k})`;
const white = (a: number) => `rgb(255 255 255 / ${a})`;
const tint = (a: number) => `rgb(var(--zorv-tint) / ${a})`;
const filter = `blur(${s(0.04)}) saturate(1.8) brightness(1.06)`;

export const logoStyle = `
:host {
  --s: 160px;
  --zorv-tint: 120 190 255;
  display: inline-block;
  position: relative;
  width: ${s(0.62)};
  height: var(--s);
  vertical-align: middle;
  contain: layout style;
}
.stage { position: absolute; inset: 0; overflow: visible; }
.bubble, .spine {
  position: absolute;
  left: 0;
  top: 0;
  will-change: transform, opacity;
  -webkit-backdrop-filter: var(--zorv-glass, ${filter});
  backdrop-filter: var(--zorv-glass, ${filter});
}
.bubble {
  border-radius: 50%;
  background:
    radial-gradient(120% 120% at 30% 22%, ${white(0.5)} 0%, ${white(0.12)} 36%, ${white(0)} 55%),
    radial-gradient(90% 90% at 68% 78%, ${tint(0.38)} 0%, ${tint(0.1)} 58%, ${tint(0.22)} 100%);
  box-shadow:
    inset ${s(0.018)} ${s(0.028)} ${s(0.05)} ${white(0.55)},
    inset ${s(-0.03)} ${s(-0.04)} ${s(0.08)} ${tint(0.45)},
    0 ${s(0.035)} ${s(0.08)} rgb(12 28 60 / 0.22);
}
.rim {
  position: absolute;
  inset: 0;
  box-sizing: border-box;
  border-radius: inherit;
  padding: ${s(0.009)};
  background: conic-gradient(from 210deg, ${white(0.95)}, ${white(0.25)} 18%, ${tint(0.55)} 38%,
    ${white(0.85)} 52%, ${white(0.18)} 70%, ${tint(0.4)} 86%, ${white(0.95)});
  -webkit-mask: linear-gradient(#000 0 0) content-box, linear-gradient(#000 0 0);
  -webkit-mask-composite: xor;
  mask: linear-gradient(#000 0 0) content-box, linear-gradient(#000 0 0);
  mask-composite: exclude;
  pointer-events: none;
}
.bubble::before, .bubble::after {
  content: "";
  position: absolute;
  border-radius: 50%;
  pointer-events: none;
  transform: rotate(-28deg);
}
.bubble::before {
  top: 9%;
  left: 14%;
  width: 46%;
  height: 24%;
  background: linear-gradient(to bottom, ${white(0.92)}, ${white(0)});
  filter: var(--zorv-fine-blur, blur(${s(0.004)}));
}
.bubble::after {
  bottom: 11%;
  right: 13%;
  width: 30%;
  height: 15%;
  background: radial-gradient(closest-side, ${white(0.6)}, ${white(0)});
  filter: var(--zorv-fine-blur, blur(${s(0.006)}));
}
.spine {
  display: none;
  border-radius: ${s(0.06)};
  background: linear-gradient(90deg, ${white(0.55)}, ${tint(0.22)} 55%, ${white(0.35)});
  box-shadow: inset 0 0 0 ${s(0.007)} ${white(0.6)}, 0 ${s(0.03)} ${s(0.07)} rgb(12 28 60 / 0.18);
}
:host([spine]) .spine { display: block; }
@keyframes zorv-pulse { 50% { opacity: 0.62; } }
:host(.reduced[loading]) .bubble:not(.top-front) { animation: zorv-pulse 1.4s var(--zorv-pulse-easing, ease-in-out) infinite; }
:host(.reduced[loading]) .bubble.bottom { animation-delay: 0.7s; }
`;
