import { useEffect, useRef, type ReactNode } from 'react';

const FOCUSABLE =
  'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

interface DialogProps {
  label: string;
  role?: 'dialog' | 'alertdialog';
  className?: string;
  // Backdrop click and Escape; absent while the dialog must stay.
  onDismiss?: () => void;
  // The element to focus first (else the first focusable one).
  initialFocus?: () => HTMLElement | null;
  children: ReactNode;
}

// The shared dialog frame: a backdrop over the window holding one modal
// window. Focus moves in when it opens, stays inside while it is open and
// returns to where it was when it closes.
export function Dialog({ label, role = 'dialog', className, onDismiss, initialFocus, children }: DialogProps) {
  const windowRef = useRef<HTMLDivElement>(null);
  const dismissRef = useRef(onDismiss);
  dismissRef.current = onDismiss;

  useEffect(() => {
    const previous = document.activeElement as HTMLElement | null;
    const target = initialFocus?.() ?? windowRef.current?.querySelector<HTMLElement>(FOCUSABLE) ?? windowRef.current;
    target?.focus();
    return () => {
      if (previous && document.contains(previous)) previous.focus();
    };
    // Only when the dialog opens.
    // eslint-disable-next-line react-hooks/exhaustive-deps -- takes and gives back focus once, when the dialog opens
  }, []);

  function onKeyDown(event: React.KeyboardEvent) {
    if (event.key === 'Escape' && dismissRef.current) {
      event.stopPropagation();
      dismissRef.current();
      return;
    }
    if (event.key !== 'Tab' || !windowRef.current) return;
    const items = [...windowRef.current.querySelectorAll<HTMLElement>(FOCUSABLE)];
    if (items.length === 0) return;
    const first = items[0]!;
    const last = items[items.length - 1]!;
    if (event.shiftKey && document.activeElement === first) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && document.activeElement === last) {
      event.preventDefault();
      first.focus();
    }
  }

  return (
    <div
      className="dialog-backdrop"
      data-testid="dialog-backdrop"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) dismissRef.current?.();
      }}
    >
      <div
        ref={windowRef}
        className={`dialog-window${className ? ` ${className}` : ''}`}
        role={role}
        aria-modal="true"
        aria-label={label}
        tabIndex={-1}
        onKeyDown={onKeyDown}
      >
        {children}
      </div>
    </div>
  );
}
