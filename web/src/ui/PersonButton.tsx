import { useEffect, useRef, useState } from 'react';
import type { Person } from '../state/person';

export function PersonAvatar({ person, avatar, className }: { person: Person; avatar: string | null; className?: string }) {
  return (
    <span className={`person-avatar${className ? ` ${className}` : ''}`} aria-hidden="true">
      {avatar ? <img src={avatar} alt="" /> : person.initial}
    </span>
  );
}

// The header's person: the avatar or initial; pressing it shows the name.
export function PersonButton({ person, avatar }: { person: Person; avatar: string | null }) {
  const [open, setOpen] = useState(false);
  const boxRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!open) return;
    const onPress = (event: MouseEvent) => {
      if (!boxRef.current?.contains(event.target as Node)) setOpen(false);
    };
    document.addEventListener('mousedown', onPress);
    return () => document.removeEventListener('mousedown', onPress);
  }, [open]);

  return (
    <div className="person" ref={boxRef}>
      <button
        type="button"
        className="person-button"
        aria-label={person.name}
        title={person.name}
        aria-expanded={open}
        onClick={() => setOpen((was) => !was)}
      >
        <PersonAvatar person={person} avatar={avatar} />
      </button>
      {open && (
        <div className="person-popover" role="dialog" aria-label="Current person">
          <PersonAvatar person={person} avatar={avatar} className="large" />
          <span className="person-name">{person.name}</span>
        </div>
      )}
    </div>
  );
}
